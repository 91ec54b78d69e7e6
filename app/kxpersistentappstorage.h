// KXPersistentAppStorage: the application's storage: selected application, projects, options,
// named resources and template values.
#pragma once

#include "app/kxstringstorage.h"
#include "app/kxxmldatabase.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

// An XML database with base element "vorka" that holds, below it, one element per application
// with its project list ("projects"/"project" with name and projectpath) and its options
// ("options"/"option" with name and value). The application storage file is "./" + application
// name + ".xml"; project databases live in "./" + application name + "_projects/" + project
// folder + "/" + project name + ".xml". Files are read, never written: every write only prints the
// blocked-write notice on standard error.
//
// Project life: listed (an element in the storage) -> registered (OpenProject recorded its file)
// -> open (GetProject or LoadProjectFor for at least one user) -> closed (the last user left; the
// recorded path stays). The storage owns every project database it opens; a pointer it hands out
// stays valid until the last user closes that project or the storage goes.
//
// No lock of its own: one thread at a time, or callers serialise around it. The element searches
// take the database mutex.
class KXPersistentAppStorage : public KXXMLDatabase {
public:
  // The answer of a template command (a marker text beginning with "!") given to ExpandTemplate.
  using TemplateCommandCompiler = std::function<std::string(const std::string &command)>;

  // A fresh document with an empty "vorka" element; no application selected, all maps empty.
  KXPersistentAppStorage();
  // Without base element, then Load(applicationName); the failures of Load pass on.
  explicit KXPersistentAppStorage(const std::string &applicationName);
  // Deletes the open project databases without writing them.
  ~KXPersistentAppStorage() override;

  // WriteToDisk of "./" + name + ".xml" (the application name for an empty name): only the
  // blocked-write notice.
  virtual void Save(const std::string &name);
  // Stores the name, reads "./" + name + ".xml", then SelectApp(name).
  virtual void Load(const std::string &applicationName);
  // Makes the document's one "vorka" element the base element and gives it an element of the
  // application's name when it has none. Throws KXException "could not read the application
  // config base 'vorka'" unless the document holds exactly one "vorka" element.
  virtual void SelectApp(const std::string &applicationName);
  // Clears the list, then appends the non-empty names of the project elements in document order.
  // Throws KXException "no application selected" before SelectApp.
  virtual void ListProjects(std::list<std::string> &projects);
  // Clears the map, then map[name] = value for every option with a non-empty name (a later
  // duplicate wins). Throws "no application selected" before SelectApp.
  virtual void ReadOptions(std::map<std::string, std::string> &options);
  // Registers a listed project once its database has been read: false for an empty or unlisted
  // name, for an empty projectpath without create, for a folder that is missing (and not made),
  // and, without create, for a database that cannot be read. With create an empty projectpath
  // becomes the project name, missing folders are made, and a failed read throws KXException
  // "closing on catch... with " + the read failure. onMissing hears of a missing database file.
  virtual bool OpenProject(
      const std::string &projectName, bool create,
      std::function<void(std::string)> onMissing = [](std::string) {});
  // The project's folder (a path beginning with "/" as it is, otherwise below the projects
  // folder), checked directory by directory from the first, each made when missing and create is
  // set. False when one is missing and not made.
  virtual bool ResolveProjectFolder(const std::string &projectPath, std::string &folder,
                                    bool create);
  // Prints "projectstorage: " + ProjectsFolder() on standard output.
  virtual void PrintProjectStorage();
  // "./" + application name + "_projects".
  virtual std::string ProjectsFolder();
  // Opens the registered project for the user, reading its database the first time. Throws
  // KXException "project " + name + " not found" for an unregistered name, and passes on a read
  // failure (then nothing is opened).
  virtual KXXMLDatabase *GetProject(const std::string &projectName, const std::string &userName);
  // Reads the registered project's database afresh for the user; the new database replaces an
  // open one for later callers (the replaced one stays valid for its holders until the storage
  // goes). Throws "project " + name + " not found" for an unregistered name; a failed read throws
  // a KXException with the read failure's message and leaves the open projects as they were.
  virtual KXXMLDatabase *LoadProjectFor(const std::string &projectName,
                                        const std::string &userName);
  // The user leaves the project; when no user is left the database is closed and deleted (its
  // write only prints the blocked notice). Prints "closing " + name on standard output.
  virtual void CloseProjectFor(const std::string &projectName, const std::string &userName);
  // Replaces the resource map by a copy of the given one.
  virtual void SetResources(const std::map<std::string, KXStringStorage> &resources);
  // The resource map itself: read it in place, it is not copied.
  virtual std::map<std::string, KXStringStorage> &Resources();
  // The resource's KX_MIME_TYPE_ code; KX_MIME_TYPE_NONE for an unknown name (nothing is added).
  virtual int FindResource(const std::string &resourceName);
  // Replaces every "[[" name "]]" marker of the text: a name beginning with "!" by the template
  // command compiler's answer, else by the string variable of the named open project, else by
  // the template value of that name ("" when there is none). A replacement is scanned for markers
  // in turn, down to maxTemplateDepth replacements inside one another; markers deeper than that
  // stay as they are. A marker without "]]" ends the expansion, and so does a replacement that
  // would make the text longer than maxExpandedTemplateSize: that marker and the rest of the text
  // stay unchanged. A failing string-variable lookup passes on; markers replaced before it stay
  // replaced.
  //
  // Meant for the application's own texts (its resources and values): text that came with a
  // request must never be expanded, or a client could read any template value and string
  // variable.
  virtual void ExpandTemplate(std::string &text, const std::string &projectName);
  virtual void SetTemplateValue(const std::string &name, const std::string &text);
  virtual void RemoveTemplateValue(const std::string &name);

  // Who answers template commands instead of the built-in KXCommandCompiler; an empty one gives
  // the built-in compiler back.
  static void SetTemplateCommandCompiler(TemplateCommandCompiler compiler);

  static constexpr std::size_t maxTemplateDepth = 8;
  static constexpr std::size_t maxExpandedTemplateSize = 1024 * 1024;

private:
  KXXMLGenericElementList _appElements(const std::string &leafPath);
  void _requireSelected();
  std::string _recordedPath(const std::string &projectName);

  std::string applicationName_;
  bool applicationSelected_ = false;
  std::map<std::string, std::string> projectPaths_;
  std::map<std::string, std::unique_ptr<KXXMLDatabase>> openProjects_;
  std::map<std::string, KXStringStorage> resources_;
  std::map<std::string, std::string> templateValues_;
  // Databases that LoadProjectFor replaced while users still held them.
  std::vector<std::unique_ptr<KXXMLDatabase>> replacedProjects_;
};
