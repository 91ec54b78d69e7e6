// KXXMLDatabase: one XML document kept in memory as a small database of attributes at dot paths.
#pragma once

#include "markup/kxxmlelement.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// Values are attributes of elements addressed by dot paths below one base element: element names
// and, last, an attribute name, joined by "." ("a.b.x" is the attribute x of the element b inside
// a). A path step that names the current element's own tag selects that element itself, so on a
// base element "vorka" the path "vorka.x" is the attribute x of the base element.
//
// The document is read from a file (document type "xml") and never written back: WriteToDisk
// only reports that writing is blocked. The locking operations hold one plain mutex for their
// whole work and never call one another; the plain path operations take no lock. Elements handed
// out by the searches belong to the database and live until the next successful read.
//
// Failures throw KXException: "the base element must have a length" (no base element, or an
// empty path or name), "the element and attribute name can't be empty" (an attribute path of one
// piece), "no config was found - " + path + " with " + reader error (a failed read, which keeps
// the previous document).
class KXXMLDatabase {
public:
  // A document holding the declaration version="1.0" encoding="UTF-8" and, unless the name is
  // empty, an empty base element of that name.
  explicit KXXMLDatabase(const std::string &baseElementName);
  KXXMLDatabase(const KXXMLDatabase &) = delete;
  KXXMLDatabase &operator=(const KXXMLDatabase &) = delete;

  // Sets the attribute at the path, creating the missing elements. No lock.
  virtual void SetPathAttribute(const std::string &path, const std::string &value);
  // The attribute's printed value, or the default when the element or the attribute is missing
  // (nothing is created). No lock.
  virtual std::string GetPathAttribute(const std::string &path, const std::string &defaultValue);
  virtual ~KXXMLDatabase();
  // Writes nothing: prints "writing: " + path + " to disk is blocked!!" on standard error.
  virtual void WriteToDisk(const std::string &path);
  // Replaces the document by the first element of the file, which becomes the base element. A
  // missing file is first reported to onMissing (which may create it); the read goes on either
  // way. Throws "no config was found - ..." when nothing could be read; the document stays.
  virtual void DBReadFromDisk(
      const std::string &path, std::function<void(std::string)> onMissing = [](std::string) {});
  virtual void SetValueLocked(const std::string &path, const std::string &value);
  virtual std::string GetValueLocked(const std::string &path, const std::string &defaultValue);
  // Under the mutex: reads the value with the default, stores what it read (creating what is
  // missing) and answers it.
  virtual std::string GetOrInitLocked(const std::string &path, const std::string &defaultValue);
  // Appends the elements at an element path ("a.b" lists the direct children b of the first a),
  // in document order; a missing step leaves the list as it was. The list is not cleared.
  virtual void FindElements(const std::string &path, KXXMLGenericElementList &list);
  // Appends every element of that tag in the base element's subtree, the base element included.
  virtual void FindUnderBase(const std::string &tagName, KXXMLGenericElementList &list);
  // The names of the users that hold the database open.
  virtual std::set<std::string> &Users();
  // The children, printed as markup, of the first "project.stringvariables.stringvariable"
  // element whose name attribute is the name; the default when there is none.
  virtual std::string GetStringVariable(const std::string &name, const std::string &defaultValue);
  virtual bool HasStringVariable(const std::string &name);

  // Prints "KXXMLDatabase::Dump()>", the document as markup, "<" and a line end on standard
  // output. No lock.
  void Dump();
  // The directory of the path last read, its final "/" included; empty before any read.
  std::string Folder();
  // Walks the pieces of an attribute path but the last from the base element and answers the
  // element reached (creating missing elements when create is set), or null when a piece finds
  // nothing. The attribute name receives the last piece.
  KXXMLGenericElement *ResolvePath(const std::string &path, std::string &attributeName,
                                   bool create);

protected:
  // For storages that re-point the base element within the document (under mutex()).
  KXXMLGenericElement *document() { return document_.get(); }
  void setBaseElement(KXXMLGenericElement *baseElement) { baseElement_ = baseElement; }
  std::mutex &mutex() { return mutex_; }

private:
  std::string folder_;
  std::string baseElementName_;
  std::unique_ptr<KXXMLGenericElement> document_;
  KXXMLGenericElement *baseElement_ = nullptr; // inside document_
  std::set<std::string> users_;
  std::mutex mutex_;
};
