// KXXMLDatabase: an XML document in memory with dot-path attribute access and string variables.
#include "app/kxxmldatabase.h"

#include "core/kxexception.h"
#include "core/kxfiles.h"
#include "core/kxtext.h"
#include "html/kxhtml_loader.h"
#include "markup/kxxmlnodes.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

// Holds an XML tree in memory and reads or sets its attributes through dot paths. ResolvePath
// turns a path into an element and an attribute name; the plain get and set build on it, and the
// locked variants wrap those in the mutex. The element searches walk the tree themselves, take the
// mutex too, and serve the string variables. A successful DBReadFromDisk swaps the whole tree, so
// element pointers obtained earlier must not be used after it.
constexpr const char *declarationText = "version=\"1.0\" encoding=\"UTF-8\"";
constexpr const char *noBaseMessage = "the base element must have a length";
constexpr const char *stringVariablePath = "project.stringvariables.stringvariable";

// The pieces of a dot path: empty inner pieces are kept, a final empty piece is dropped.
std::vector<std::string> splitPath(const std::string &path) { return SplitTextN(path, ".", false); }

// The first element of the current element's own tag or among its direct children with that tag.
KXXMLGenericElement *findStep(KXXMLGenericElement *current, const std::string &piece) {
  KXXMLGenericElementList found;
  current->findElementsByName(piece, found, 1);
  return found.empty() ? nullptr : found.front();
}

} // namespace

KXXMLDatabase::KXXMLDatabase(const std::string &baseElementName)
    : document_(std::make_unique<KXXML_Document2>()) {
  document_->appendChild(new KXXML_Declaration2(declarationText));
  // Without a name there is no base element, and path access throws until a file has been read.
  if (baseElementName.empty())
    return;
  baseElementName_ = baseElementName;
  baseElement_ = document_->appendGenericChild(new KXXMLGenericElement(baseElementName, true));
}

KXXMLDatabase::~KXXMLDatabase() = default;

KXXMLGenericElement *KXXMLDatabase::ResolvePath(const std::string &path, std::string &attributeName,
                                                bool create) {
  if (baseElementName_.empty() || baseElement_ == nullptr)
    throw KXException(noBaseMessage, __LINE__, "src");
  // On a base "project", "project.color.x" stays on the base, steps to color and yields the
  // attribute x. "color." loses its empty end, leaves one piece and throws.
  const std::vector<std::string> pieces = splitPath(path);
  if (pieces.size() < 2)
    throw KXException("the element and attribute name can't be empty", __LINE__, "src");
  // Filled before the walk, so the caller has the name even when null is answered.
  attributeName = pieces.back();
  KXXMLGenericElement *current = baseElement_;
  for (std::size_t index = 0; index + 1 < pieces.size(); ++index) {
    // Follows the first match only: if the first a lacks b, a second a that has one is not tried.
    if (KXXMLGenericElement *next = findStep(current, pieces[index])) {
      current = next;
      continue;
    }
    if (!create)
      return nullptr;
    // A step equal to the tag just created selects that element, so "b.b.x" creates one b, not two
    // nested ones.
    current = current->appendGenericChild(new KXXMLGenericElement(pieces[index], true));
  }
  return current;
}

void KXXMLDatabase::SetPathAttribute(const std::string &path, const std::string &value) {
  std::string attributeName;
  KXXMLGenericElement *element = ResolvePath(path, attributeName, true);
  // Set by name rather than through a name="value" text, so a name holding "=" cannot shift
  // where the value begins.
  element->setAttribute(attributeName, value);
}

// The default covers a missing element or attribute; a path with fewer than two pieces still
// throws.
std::string KXXMLDatabase::GetPathAttribute(const std::string &path,
                                            const std::string &defaultValue) {
  std::string attributeName;
  KXXMLGenericElement *element = ResolvePath(path, attributeName, false);
  if (element == nullptr)
    return defaultValue;
  return element->getAttribute(attributeName, defaultValue);
}

void KXXMLDatabase::WriteToDisk(const std::string &path) {
  std::cerr << "writing: " + path + " to disk is blocked!!\n" << std::flush;
  // Changes nothing, but waits for a locked operation under way, so it must not be called with the
  // mutex held.
  const std::lock_guard<std::mutex> lock(mutex_);
}

void KXXMLDatabase::DBReadFromDisk(const std::string &path,
                                   std::function<void(std::string)> onMissing) {
  // Runs before the mutex is taken, so the callback may itself use the locking operations.
  if (!FileSize(path) && onMissing)
    onMissing(path);
  const std::size_t lastSeparator = path.find_last_of("/\\");
  // "conf/a.xml" gives "conf/", and "a.xml" gives "". It is set before the read, so it changes
  // even when the read throws.
  folder_ = lastSeparator == std::string::npos ? std::string() : path.substr(0, lastSeparator + 1);

  std::string error;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A file that does not open leaves the stream failed, which the reader reports.
    std::ifstream file(path, std::ios::binary);
    std::unique_ptr<KXXMLComplexElement> element(KXDTDLoader().readXMLStream(&file, "xml", error));
    if (element && element->asGenericElement() != nullptr) {
      // Frees the old tree, which leaves baseElement_ dangling until the next line. From here on
      // the document and the base element are the same node, whereas the constructor makes the
      // base a child of the document.
      document_.reset(element.release()->asGenericElement());
      baseElement_ = document_.get();
      baseElementName_ = baseElement_->tagName();
      return;
    }
  }
  throw KXException("no config was found - " + path + " with " + error, __LINE__, "src");
}

void KXXMLDatabase::SetValueLocked(const std::string &path, const std::string &value) {
  const std::lock_guard<std::mutex> lock(mutex_);
  SetPathAttribute(path, value);
}

std::string KXXMLDatabase::GetValueLocked(const std::string &path,
                                          const std::string &defaultValue) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GetPathAttribute(path, defaultValue);
}

std::string KXXMLDatabase::GetOrInitLocked(const std::string &path,
                                           const std::string &defaultValue) {
  // One lock spans the read and the write, so no other locked call can come between them. The
  // plain operations are used because the mutex is not recursive.
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string value = GetPathAttribute(path, defaultValue);
  // Also writes back a value that was already there: a first call with "5" stores and answers "5",
  // a later one with "7" still answers "5".
  SetPathAttribute(path, value);
  return value;
}

void KXXMLDatabase::FindElements(const std::string &path, KXXMLGenericElementList &list) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (path.empty() || baseElement_ == nullptr)
    throw KXException(noBaseMessage, __LINE__, "src");
  const std::vector<std::string> pieces = splitPath(path);
  if (pieces.empty())
    return;
  KXXMLGenericElement *current = baseElement_;
  // Unlike in ResolvePath, the last piece is an element tag, so a path of one piece is valid, and
  // missing steps are not created.
  for (std::size_t index = 0; index + 1 < pieces.size(); ++index) {
    current = findStep(current, pieces[index]);
    if (current == nullptr)
      return;
  }
  // Depth 1 takes in the current element's own tag too, so "b.b" lists the b reached as well as
  // its direct b children.
  current->findElementsByName(pieces.back(), list, 1);
}

void KXXMLDatabase::FindUnderBase(const std::string &tagName, KXXMLGenericElementList &list) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (tagName.empty() || baseElement_ == nullptr)
    throw KXException(noBaseMessage, __LINE__, "src");
  // The -1 lifts the depth limit that the path searches set to 1.
  baseElement_->findElementsByName(tagName, list, -1);
}

std::set<std::string> &KXXMLDatabase::Users() { return users_; }

std::string KXXMLDatabase::GetStringVariable(const std::string &name,
                                             const std::string &defaultValue) {
  KXXMLGenericElementList variables;
  // FindElements takes and releases the mutex itself, so this method must not be called with it
  // held. The loop then runs unlocked, so the caller must keep a DBReadFromDisk from replacing the
  // tree meanwhile.
  FindElements(stringVariablePath, variables);
  for (KXXMLGenericElement *variable : variables) {
    if (variable->getAttribute("name", "") != name)
      continue;
    KXXMLGenericElementList children;
    variable->childElements(children);
    std::ostringstream value;
    for (KXXMLGenericElement *child : children)
      child->print(value);
    // A matching variable without child elements gives "", not the default; HasStringVariable
    // tells the two cases apart.
    return value.str();
  }
  return defaultValue;
}

bool KXXMLDatabase::HasStringVariable(const std::string &name) {
  KXXMLGenericElementList variables;
  FindElements(stringVariablePath, variables);
  for (KXXMLGenericElement *variable : variables) {
    // A variable without a name attribute counts as named "", so asking for "" finds it.
    if (variable->getAttribute("name", "") == name)
      return true;
  }
  return false;
}

void KXXMLDatabase::Dump() {
  if (!document_)
    return;
  // The whole text is gathered first and written in one piece.
  std::ostringstream text;
  text << "KXXMLDatabase::Dump()>";
  document_->print(text);
  text << "<\n";
  std::cout << text.str() << std::flush;
}

std::string KXXMLDatabase::Folder() { return folder_; }
