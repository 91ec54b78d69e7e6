// KXPersistentAppStorage: application selection, projects, options, resources, template values.
#include "app/kxpersistentappstorage.h"

#include "app/kxcommandcompiler.h"

#include "core/kxexception.h"
#include "core/kxfiles.h"
#include "core/kxtext.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>

namespace {

// Keeps an application's XML configuration, opens the projects listed in it and fills the markers
// of page templates. Load reads the configuration and selects the application, which the project
// and option lists require. OpenProject checks a listed project and records its database path;
// GetProject and LoadProjectFor read the database from that path, and CloseProjectFor writes it
// back when its last user leaves. ExpandTemplate draws on the open projects, on the stored
// template values and on a command compiler shared by the whole process.
constexpr const char *baseElementTag = "vorka";
// Paths are relative to the working directory of the process: the application "shop" has its
// configuration in "./shop.xml" and its projects below "./shop_projects".
constexpr const char *dataDirectoryPrefix = "./";
constexpr const char *projectsSuffix = "_projects";
constexpr const char *markerOpen = "[[";
constexpr const char *markerClose = "]]";
// The length of both delimiters. Each must also consist of two equal characters, because
// TemplateScan searches reversed text with the pair as it is written here.
constexpr std::size_t markerDelimiterLength = 2;

std::mutex &compilerMutex() {
  // A static inside a function is made at the first call, so the mutex is ready even when another
  // static object's constructor needs it.
  static std::mutex mutex;
  return mutex;
}

KXPersistentAppStorage::TemplateCommandCompiler &commandCompiler() {
  // One compiler serves all storages of the process. Read or change it just while holding
  // compilerMutex().
  static KXPersistentAppStorage::TemplateCommandCompiler compiler;
  return compiler;
}

std::string compileTemplateCommand(const std::string &command) {
  KXPersistentAppStorage::TemplateCommandCompiler compiler;
  {
    // The compiler is copied under the lock and called after its release. A slow compiler then
    // blocks nobody, and one that calls SetTemplateCommandCompiler does not lock this
    // non-recursive mutex twice.
    const std::lock_guard<std::mutex> lock(compilerMutex());
    compiler = commandCompiler();
  }
  // An empty function means that none was set, and the built-in compiler takes over. The command
  // still has its leading "!" in either case.
  return compiler ? compiler(command) : KXCommandCompiler::Compile(command);
}

// The line feed is joined on first, so the line goes out in one write and is less likely to be
// mixed with the output of other threads.
void printLine(const std::string &text) { std::cout << text + "\n" << std::flush; }

bool startsWith(const std::string &text, const std::string &prefix) {
  // A text shorter than the prefix compares as unequal, so no length test is needed.
  return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

KXPersistentAppStorage::KXPersistentAppStorage() : KXXMLDatabase(baseElementTag) {}

KXPersistentAppStorage::KXPersistentAppStorage(const std::string &applicationName)
    : KXXMLDatabase("") {
  Load(applicationName);
}

KXPersistentAppStorage::~KXPersistentAppStorage() = default;

void KXPersistentAppStorage::Save(const std::string &name) {
  // A given name writes the file under that name and leaves the selected application as it is, so
  // a later Save() goes to the application's own file again.
  WriteToDisk(dataDirectoryPrefix + (name.empty() ? applicationName_ : name) + ".xml");
}

void KXPersistentAppStorage::Load(const std::string &applicationName) {
  applicationName_ = applicationName;
  // The read must come before SelectApp, which looks for the application inside the loaded
  // document.
  DBReadFromDisk(dataDirectoryPrefix + applicationName + ".xml");
  SelectApp(applicationName);
}

void KXPersistentAppStorage::SelectApp(const std::string &applicationName) {
  {
    const std::lock_guard<std::mutex> lock(mutex());
    KXXMLGenericElementList bases;
    if (document() != nullptr)
      document()->findElementsByName(baseElementTag, bases, -1);
    // A missing document leaves the list empty, so it fails here too, like a document with no base
    // element or with several.
    if (bases.size() != 1)
      throw KXException("could not read the application config base 'vorka'", __LINE__, "src");
    KXXMLGenericElement *base = bases.front();
    setBaseElement(base);
    KXXMLGenericElementList applications;
    base->findElementsByName(applicationName, applications, -1);
    // An unknown application gets an empty element in the tree. Nothing is written to disk until
    // the configuration is saved.
    if (applications.empty())
      base->appendChild(new KXXMLGenericElement(applicationName, true));
  }
  // Set after the tree is ready, so a throw above leaves both fields as they were.
  applicationName_ = applicationName;
  applicationSelected_ = true;
}

void KXPersistentAppStorage::_requireSelected() {
  if (!applicationSelected_)
    throw KXException("no application selected", __LINE__, "src");
}

KXXMLGenericElementList KXPersistentAppStorage::_appElements(const std::string &leafPath) {
  KXXMLGenericElementList elements;
  // For "shop" and ".projects.project" the path is "shop.projects.project". The pointers lead into
  // the configuration tree, so setting an attribute through one changes the configuration itself.
  FindElements(applicationName_ + leafPath, elements);
  return elements;
}

void KXPersistentAppStorage::ListProjects(std::list<std::string> &projects) {
  _requireSelected();
  // Cleared after the selection check, so the caller's list survives that exception.
  projects.clear();
  for (KXXMLGenericElement *project : _appElements(".projects.project")) {
    std::string name = project->getAttribute("name", "");
    if (!name.empty())
      projects.push_back(std::move(name));
  }
}

void KXPersistentAppStorage::ReadOptions(std::map<std::string, std::string> &options) {
  _requireSelected();
  options.clear();
  for (KXXMLGenericElement *option : _appElements(".options.option")) {
    const std::string name = option->getAttribute("name", "");
    // When two options have the same name, the later element wins.
    if (!name.empty())
      options[name] = option->getAttribute("value", "");
  }
}

bool KXPersistentAppStorage::OpenProject(const std::string &projectName, bool create,
                                         std::function<void(std::string)> onMissing) {
  if (projectName.empty())
    return false;
  std::list<std::string> listed;
  ListProjects(listed);
  // Needed for the result: an unlisted name would match nothing in the loop below and fall through
  // to the final true.
  if (std::find(listed.begin(), listed.end(), projectName) == listed.end())
    return false;
  for (KXXMLGenericElement *project : _appElements(".projects.project")) {
    if (project->getAttribute("name", "") != projectName)
      continue;
    std::string projectPath = project->getAttribute("projectpath", "");
    if (projectPath.empty()) {
      if (!create)
        return false;
      // A project without a path gets its own name as the path. This changes the configuration in
      // memory, and nothing here saves it.
      project->setAttribute("projectpath", projectName);
      projectPath = projectName;
    }
    std::string folder;
    if (!ResolveProjectFolder(projectPath, folder, create))
      return false;
    // The project "alpha" with the path "alpha" in the application "shop" gives
    // "./shop_projects/alpha/alpha.xml".
    const std::string databasePath = folder + "/" + projectName + ".xml";
    try {
      // A trial read into a database that is thrown away. Just the path is kept, and only after
      // the read succeeds, so GetProject refuses a project that never passed this step and reads
      // the file anew for one that did.
      KXXMLDatabase probe(baseElementTag);
      probe.DBReadFromDisk(databasePath, onMissing);
      projectPaths_[projectName] = databasePath;
    } catch (const KXException &failure) {
      // With create set, a read failure reaches the caller as an exception; without it, the
      // failure becomes a plain false. Other kinds of exception end in false either way.
      if (create)
        throw KXException("closing on catch... with " + std::string(failure.what()), __LINE__,
                          "src");
      return false;
    } catch (...) {
      if (create)
        printLine("closing on catch...");
      return false;
    }
  }
  return true;
}

bool KXPersistentAppStorage::ResolveProjectFolder(const std::string &projectPath,
                                                  std::string &folder, bool create) {
  printLine("*#*#*#* " + projectPath);
  const std::string prefix = ProjectsFolder() + "/";
  const bool absolute = startsWith(projectPath, "/");
  // With the application "shop", "alpha" becomes "./shop_projects/alpha", while
  // "./shop_projects/alpha" and "/data/alpha" stay as they are.
  const std::string resolved =
      absolute || startsWith(projectPath, prefix) ? projectPath : prefix + projectPath;
  printLine("csd: " + resolved);

  const std::vector<std::string> pieces = SplitTextN(resolved, "/", true);
  if (absolute && pieces.empty())
    return false;
  std::string walked;
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    // Grows the path one folder at a time, so a parent is dealt with before its child: ".",
    // "./shop_projects", "./shop_projects/alpha". The first piece of a relative path gets no
    // slash, which would turn it into a path from the root.
    walked += (index == 0 && !absolute) ? pieces[index] : "/" + pieces[index];
    if (!EnsureDirectory(walked, create))
      return false;
  }
  // Set on success alone; after a false the caller's text is unchanged.
  folder = resolved;
  return true;
}

void KXPersistentAppStorage::PrintProjectStorage() {
  printLine("projectstorage: " + ProjectsFolder());
}

std::string KXPersistentAppStorage::ProjectsFolder() {
  return dataDirectoryPrefix + applicationName_ + projectsSuffix;
}

std::string KXPersistentAppStorage::_recordedPath(const std::string &projectName) {
  auto recorded = projectPaths_.find(projectName);
  if (recorded == projectPaths_.end())
    throw KXException("project " + projectName + " not found", __LINE__, "src");
  return recorded->second;
}

KXXMLDatabase *KXPersistentAppStorage::GetProject(const std::string &projectName,
                                                  const std::string &userName) {
  const std::string path = _recordedPath(projectName);
  auto open = openProjects_.find(projectName);
  // The first caller reads the file, and later ones share that same database and see each other's
  // changes.
  if (open == openProjects_.end()) {
    auto database = std::make_unique<KXXMLDatabase>("");
    // Read before the entry is made, so a failed read leaves no half-open project behind.
    database->DBReadFromDisk(path);
    open = openProjects_.emplace(projectName, std::move(database)).first;
  }
  // Recorded so that CloseProjectFor can tell when the last user has left. The storage keeps
  // ownership, and the returned pointer must not be used after that close.
  open->second->Users().insert(userName);
  return open->second.get();
}

KXXMLDatabase *KXPersistentAppStorage::LoadProjectFor(const std::string &projectName,
                                                      const std::string &userName) {
  const std::string path = _recordedPath(projectName);
  auto open = openProjects_.find(projectName);
  const bool wasOpen = open != openProjects_.end();
  auto database = std::make_unique<KXXMLDatabase>("");
  if (!wasOpen)
    printLine("reading DB again");
  try {
    // The new copy is read completely before the map is touched, so after a failure the users of
    // an open project go on with the database they have.
    database->DBReadFromDisk(path);
  } catch (const KXException &failure) {
    // A project that cannot be read is the caller's failure to handle, never the end of the
    // whole program.
    if (!wasOpen)
      printLine("%%%%%%%%%%**************%%%%%%%%%%%%%%%%%%%%%%%% " + std::string(failure.what()));
    throw KXException(failure, __LINE__, "src");
  }
  // Just the caller is entered. The users of a replaced database are not carried over to the new
  // one.
  database->Users().insert(userName);
  // Taken now because the moves below empty the owning pointer.
  KXXMLDatabase *fresh = database.get();
  if (wasOpen) {
    // Users of the replaced database may still hold it: keep it alive with the storage.
    replacedProjects_.push_back(std::move(open->second));
    open->second = std::move(database);
  } else {
    openProjects_.emplace(projectName, std::move(database));
  }
  return fresh;
}

void KXPersistentAppStorage::CloseProjectFor(const std::string &projectName,
                                             const std::string &userName) {
  auto open = openProjects_.find(projectName);
  // For a project that is not open, just the message is printed.
  if (open != openProjects_.end()) {
    open->second->Users().erase(userName);
    if (open->second->Users().empty()) {
      // Taken out of the map before it is written, so even when the write throws the project
      // counts as closed and the next GetProject reads it from disk. The database is deleted at
      // the end of this block.
      std::unique_ptr<KXXMLDatabase> closing = std::move(open->second);
      openProjects_.erase(open);
      auto recorded = projectPaths_.find(projectName);
      closing->WriteToDisk(recorded == projectPaths_.end() ? std::string() : recorded->second);
    }
  }
  printLine("closing " + projectName);
}

void KXPersistentAppStorage::SetResources(const std::map<std::string, KXStringStorage> &resources) {
  // Replaces the whole set; resources missing from the new map are gone.
  resources_ = resources;
}

std::map<std::string, KXStringStorage> &KXPersistentAppStorage::Resources() { return resources_; }

int KXPersistentAppStorage::FindResource(const std::string &resourceName) {
  auto found = resources_.find(resourceName);
  return found == resources_.end() ? KX_MIME_TYPE_NONE : found->second.Type();
}

namespace {

// The text of an expansion as the scan sees it: a finished part that is never scanned again, and
// the rest, kept last character first so that dropping a marker at the front of the rest and
// putting its replacement there cost only their own lengths. Offsets are counted from the front
// of the rest; the count of characters behind a point of the rest does not change while the
// front is rewritten.
class TemplateScan {
public:
  // "ab[[x]]" is stored as "]]x[[ba", so the front of the rest is the end of this string, where
  // cutting and appending are cheap.
  explicit TemplateScan(std::string &text) : reversed_(text.rbegin(), text.rend()) {}

  // Counts finished text as well, since the size limit applies to the complete result.
  std::size_t size() const { return finished_.size() + reversed_.size(); }
  std::size_t restSize() const { return reversed_.size(); }

  // The first offset at or after `from` where the two equal characters of `pair` stand.
  std::size_t find(const char *pair, std::size_t from) const {
    const std::size_t rest = reversed_.size();
    // Tested before the subtraction, because these unsigned numbers would wrap round for a rest
    // shorter than one delimiter.
    if (rest < markerDelimiterLength || from > rest - markerDelimiterLength)
      return std::string::npos;
    // The last match in the reversed text is the first one in reading order. For "ab[[x]]" and
    // from = 0, the search for "[[" starts at 7 - 2 - 0 = 5, finds 3, and 7 - 2 - 3 = 2 is the
    // offset of the marker.
    const std::size_t found = reversed_.rfind(pair, rest - markerDelimiterLength - from);
    return found == std::string::npos ? found : rest - markerDelimiterLength - found;
  }

  std::string text(std::size_t from, std::size_t to) const {
    // The range is half open: the character at `to` is not included.
    return std::string(reversed_.rbegin() + from, reversed_.rbegin() + to);
  }

  // Moves the first `count` characters of the rest to the finished part.
  void finish(std::size_t count) {
    finished_.append(reversed_.rbegin(), reversed_.rbegin() + count);
    reversed_.resize(reversed_.size() - count);
  }

  // Puts `replacement` in place of the first `length` characters of the rest.
  void replaceFront(std::size_t length, const std::string &replacement) {
    reversed_.resize(reversed_.size() - length);
    // Appended in reverse, to match the stored order.
    reversed_.append(replacement.rbegin(), replacement.rend());
  }

  std::string result() {
    finished_.append(reversed_.rbegin(), reversed_.rend());
    // Moves the text out, so the scan is used up and result may be called once.
    return std::move(finished_);
  }

private:
  std::string finished_;
  std::string reversed_;
};

} // namespace

void KXPersistentAppStorage::ExpandTemplate(std::string &text, const std::string &projectName) {
  // A text without an opening delimiter is left untouched and costs no copy.
  if (text.find(markerOpen) == std::string::npos)
    return;
  TemplateScan scan(text);
  // The replacements still ahead of the scan, innermost last, each as the number of characters
  // behind its end. A marker that starts inside n of them is at depth n; the text given is at
  // depth 0.
  std::vector<std::size_t> replacementTails;
  try {
    std::size_t start = scan.find(markerOpen, 0);
    while (start != std::string::npos) {
      // The nearest closing pair ends the marker, whatever stands between: "[[a[[b]]" is one
      // marker with the inner text "a[[b". Without a closing pair the rest stays as it is.
      const std::size_t close = scan.find(markerClose, start + markerDelimiterLength);
      if (close == std::string::npos)
        break;
      const std::size_t markerEnd = close + markerDelimiterLength;
      const std::size_t startTail = scan.restSize() - start;
      // Drops the replacements that ended at or before this marker. With a = "xyz", "[[a]][[b]]"
      // becomes "xyz[[b]]" and records the tail 5; the second marker starts with 5 characters
      // left, so the entry goes and the marker is at depth 0.
      while (!replacementTails.empty() && replacementTails.back() >= startTail)
        replacementTails.pop_back();
      if (replacementTails.size() >= maxTemplateDepth) {
        // A marker that is too deep stays in the text as written, and the scan goes on behind it.
        // This ends endless nesting: a value a that holds "[[a]]" leaves a literal "[[a]]" in the
        // result.
        start = scan.find(markerOpen, markerEnd);
        continue;
      }

      const std::string inner = scan.text(start + markerDelimiterLength, close);
      std::string replacement;
      auto project = openProjects_.find(projectName);
      // A command goes first, then a variable of the open project, then a template value, so a
      // project can override a value of the same name. A name found nowhere leaves the replacement
      // empty and the marker disappears.
      if (startsWith(inner, "!")) {
        replacement = compileTemplateCommand(inner);
      } else if (project != openProjects_.end() && project->second->HasStringVariable(inner)) {
        replacement = project->second->GetStringVariable(inner, "");
      } else {
        auto value = templateValues_.find(inner);
        if (value != templateValues_.end())
          replacement = value->second;
      }
      const std::size_t markerLength = markerEnd - start;
      // Only growth is limited, so a replacement no longer than its marker passes even at the
      // limit. Going over it ends the whole expansion, and this marker and the text behind it stay
      // unexpanded.
      if (replacement.size() > markerLength &&
          scan.size() - markerLength + replacement.size() > maxExpandedTemplateSize)
        break;
      // Nothing before the marker is scanned again.
      scan.finish(start);
      // The marker now stands at the front of the rest, so this is the number of characters behind
      // its end.
      const std::size_t markerTail = scan.restSize() - markerLength;
      scan.replaceFront(markerLength, replacement);
      // A replacement that ended inside the marker now ends where this one does.
      for (std::size_t &tail : replacementTails)
        tail = std::min(tail, markerTail);
      // A marker can reach past an earlier replacement: with a = "[", "[[a]][b]]" turns into
      // "[[b]]", whose first bracket alone came from a. The recorded tail 4 has just been lowered
      // to 0, so the new text still counts as nested in a.
      replacementTails.push_back(markerTail);
      // Starts again at the front, so that markers inside the replacement, or formed by it
      // together with the text behind, are expanded too.
      start = scan.find(markerOpen, 0);
    }
  } catch (...) {
    // When a command throws, the caller gets the text as far as it was expanded, with the failing
    // marker still in it.
    text = scan.result();
    throw;
  }
  text = scan.result();
}

void KXPersistentAppStorage::SetTemplateValue(const std::string &name, const std::string &text) {
  // The value may hold markers itself; they are expanded when it is inserted, not here.
  templateValues_[name] = text;
}

void KXPersistentAppStorage::RemoveTemplateValue(const std::string &name) {
  // Markers of this name then expand to nothing, unless the project in use has a variable of that
  // name.
  templateValues_.erase(name);
}

void KXPersistentAppStorage::SetTemplateCommandCompiler(TemplateCommandCompiler compiler) {
  const std::lock_guard<std::mutex> lock(compilerMutex());
  // Takes effect for all storages from their next command marker on; an empty function brings the
  // built-in compiler back.
  commandCompiler() = std::move(compiler);
}
