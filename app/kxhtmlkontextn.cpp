// KXHTMLKontextN: the page context's document, routes and page helpers, and RainbowText.
#include "app/kxhtmlkontextn.h"

#include <utility>

#include "app/kxpersistentappstorage.h"
#include "app/kxvorkaapplication2.h"
#include "core/kxescape.h"
#include "core/kxexception.h"
#include "core/kxfiles.h"
#include "html/kxhtml_forms.h"
#include "html/kxhtml_loader.h"
#include "html/kxhtml_script.h"

namespace {

// Serves one HTML page per context: requests are matched to handlers by path, and the handler of
// "/" either prints the page or answers an update poll. The text of a page read is kept and reused
// until the change count moves, so operations that alter the document or hand it out raise that
// count first. DispatchRequest decides which requests are page reads and marks the thread
// accordingly, and RenderDocument looks at that mark before it uses the kept text. Replacing or
// destroying the document first makes the widget manager forget its records.
constexpr const char *kUpdateCommand = "quorvupdate";
constexpr const char *kHtmlType = "text/html; charset=utf-8";

// The built-in route of "/". A named type, so that DispatchRequest can tell it from a handler an
// application put in its place.
struct PageRoute {
  // Compared with the dispatching context, so a route copied from another context into this one's
  // handlers does not count as a page read here.
  KXHTMLKontextN *context;
  void operator()(KXXHeader &request, KXXResponseHeader &response, std::string command) const {
    context->HandlePageRequest(request, response, std::move(command));
  }
};

// The context whose page read this thread is answering, if any: only then does RenderDocument
// answer the kept text.
thread_local const KXHTMLKontextN *pageReadOf = nullptr;

// Marks the thread for the lifetime of the object and then restores the previous mark, also when a
// handler throws. Scopes can therefore nest: a page read of context B inside one of context A
// hands the mark back to A at its end.
class PageReadScope {
public:
  explicit PageReadScope(const KXHTMLKontextN *context) : outer_(pageReadOf) {
    pageReadOf = context;
  }
  PageReadScope(const PageReadScope &) = delete;
  PageReadScope &operator=(const PageReadScope &) = delete;
  ~PageReadScope() { pageReadOf = outer_; }

private:
  const KXHTMLKontextN *outer_;
};

// A page file name the context reads: letters, digits, "_", "-", "." and "/", relative, and
// never stepping up with "..".
bool isPageFileName(const std::string &name) {
  // The search for ".." is by text, not by path part, so "a/../b.html" is refused and so is
  // "a..b.html".
  if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos)
    return false;
  for (unsigned char character : name) {
    const bool allowed = (character >= 'a' && character <= 'z') ||
                         (character >= 'A' && character <= 'Z') ||
                         (character >= '0' && character <= '9') || character == '_' ||
                         character == '-' || character == '.' || character == '/';
    if (!allowed)
      return false;
  }
  return true;
}

// Sets the value of every input of the form named `field`, or adds a hidden one.
void stampFormField(KXXMLGenericElement &form, const std::string &field, const std::string &value) {
  KXXMLGenericElementList inputs;
  form.findByAttributeValue("name", field, inputs);
  if (inputs.empty()) {
    KXHTML_AppendOwned(form, std::make_unique<KXHTML_input2_hidden>("", value, field));
    return;
  }
  for (KXXMLGenericElement *input : inputs)
    input->setAttribute("value", value);
}

} // namespace

KXHTML_CommandFormN1::KXHTML_CommandFormN1(const std::string &id, const std::string &action,
                                           const std::string &vorkaid)
    : KXHTML_BaseElement2("form", false, false) {
  setId(id);
  setAttribute("method", "POST");
  setAttribute("action", action);
  appendChild(new KXHTML_input2_hidden("", vorkaid, "vorkaid"));
}

KXHTML_CommandFormN1::~KXHTML_CommandFormN1() = default;

KXHTMLKontextN::KXHTMLKontextN(KXVorkaApplication2 *application, const std::string &name,
                               std::uint32_t, std::string,
                               std::map<std::string, std::string> &options, KXHTMLKontextN *)
    : application_(application), options_(&options) {
  if (application == nullptr)
    throw KXException("App must be defined, but is nullptr", __LINE__, "src");
  AddName(name);
  handlers_["/"] = PageRoute{this};
  handlers_["/vorkawidget.handler"] = [this](KXXHeader &request, KXXResponseHeader &response,
                                             std::string) {
    widgetManager_.HandlePost(request, response);
  };
}

// Members are destroyed in reverse order of declaration, so document_ goes before widgetManager_.
// Without this call the manager would outlive the document while still holding records that point
// into it.
KXHTMLKontextN::~KXHTMLKontextN() { widgetManager_.ForgetDocument(); }

void KXHTMLKontextN::FirstHook() {}

void KXHTMLKontextN::SecondHook() {}

KXXMLGenericElement *KXHTMLKontextN::Body() {
  DocumentChanged();
  KXHTML_html2 *html = document_ ? document_->html() : nullptr;
  return html == nullptr ? nullptr : html->body();
}

KXXMLGenericElement *KXHTMLKontextN::Head() {
  DocumentChanged();
  KXHTML_html2 *html = document_ ? document_->html() : nullptr;
  return html == nullptr ? nullptr : html->head();
}

std::string KXHTMLKontextN::RenderDocument() {
  if (!document_)
    return std::string();
  // Outside a page read of this very context, or while another kind of request is running, the
  // page is printed directly and the kept text is neither used nor replaced.
  if (pageReadOf != this || changingRequests_.load() != 0)
    return document_->toHTML();
  // Read before printing: a change made while the page is printed counts for the next read.
  const std::uint64_t version = documentVersion_.load(std::memory_order_acquire);
  // pageKept_ is needed because both counts start at 0 and would otherwise match before anything
  // was printed. Example: printing starts at version 7 and a change raises it to 8 meanwhile; the
  // text is kept as 7, so the next read finds 8 and prints again.
  if (!pageKept_ || keptVersion_ != version) {
    keptPage_ = document_->toHTML();
    keptVersion_ = version;
    pageKept_ = true;
  }
  return keptPage_;
}

bool KXHTMLKontextN::AddFormCommand(const std::string &name, int) {
  if (!document_)
    return false;
  DocumentChanged();
  try {
    KXXMLGenericElement *control = document_->findFirstByAttributeValue("name", name);
    if (control == nullptr)
      return false;
    const std::string formId = "formcommand" + std::to_string(formCounter_);
    // Raised before the form is added, so a failed attempt uses up its number and a later form
    // cannot get the same id.
    ++formCounter_;
    if (document_->addToBody(new KXHTML_CommandFormN1(formId, name, Name())) == nullptr)
      return false;
    // Set only once the body has accepted the form, so that the control does not submit a form
    // that was refused.
    control->setAttribute("onclick", "javascript:document.forms['" + formId + "'].submit();");
    return true;
  } catch (...) {
    // Whatever failed (the markup model also throws plain values), the page was not wired.
    return false;
  }
}

KXHTML_Document2 *KXHTMLKontextN::Document() {
  // Whoever holds the document may change it.
  DocumentChanged();
  return document_.get();
}

KXWidgetManager &KXHTMLKontextN::WidgetManager() {
  DocumentChanged();
  return widgetManager_;
}

void KXHTMLKontextN::AddName(const std::string &name) {
  if (!name.empty())
    names_[name] = 0;
}

// The map is sorted, so the answer does not depend on the order of adding: after "b" and then "a"
// it is "a".
std::string KXHTMLKontextN::Name() {
  for (const auto &entry : names_)
    if (entry.second == 0)
      return entry.first;
  return std::string();
}

std::map<std::string, std::uintptr_t> KXHTMLKontextN::CopyNames() { return names_; }

void KXHTMLKontextN::StampContextId(const std::string &id) {
  if (!document_)
    throw KXException("the document can't be a nullptr", __LINE__, "src");
  DocumentChanged();
  document_->addToHead(new KXHTML_script2("", "vorkaid=\"" + ScriptLiteral(id) + "\";"));
  KXXMLGenericElementList forms;
  document_->findElementsByName("form", forms, -1);
  for (KXXMLGenericElement *form : forms) {
    // Forms made by AddFormCommand hold the context's name in this input; here it is overwritten
    // with the id.
    stampFormField(*form, "vorkaid", id);
    stampFormField(*form, "vorkageometry", "empty");
  }
}

void KXHTMLKontextN::DispatchRequest(KXXHeader &request, KXXResponseHeader &response,
                                     const std::string &command) {
  const std::string &key = request.handlerPath().empty() ? request.path() : request.handlerPath();
  auto handler = handlers_.find(key);
  if (handler == handlers_.end())
    return;
  // target answers null when the stored callable has another type, so an application handler put
  // at "/" takes the path for changing requests below.
  const PageRoute *route = handler->second.target<PageRoute>();
  if (route != nullptr && route->context == this && command != kUpdateCommand) {
    PageReadScope pageRead(this);
    handler->second(request, response, command);
    return;
  }
  // Any other handler may change the page, while it runs as well as through what it leaves for
  // later (widget records, kept element pointers): while it runs, every page is printed afresh,
  // a page read nested in it included, and afterwards the kept text is dropped.
  struct ChangeScope {
    explicit ChangeScope(KXHTMLKontextN &context) : context(context) {
      ++context.changingRequests_;
    }
    ~ChangeScope() {
      // Runs on return and on exception alike. The version is raised after the handler has
      // finished, so text kept before the request cannot match any more.
      --context.changingRequests_;
      context.DocumentChanged();
    }
    KXHTMLKontextN &context;
  } change(*this);
  // Clears a mark left by an enclosing page read. If the handler dispatches "/" again, that sets
  // the mark anew, but changingRequests_ is then above 0 and the page is still printed afresh.
  PageReadScope noPageRead(nullptr);
  handler->second(request, response, command);
}

KXGavetaScheduler2 &KXHTMLKontextN::Scheduler() { return application_->Scheduler(); }

bool KXHTMLKontextN::LoadStartPage(const std::string &name,
                                   std::map<std::string, KXStringStorage> &resources) {
  try {
    _replaceDocument(std::make_unique<KXHTML_Document2>());
    KXDTDLoader loader;
    // A resource takes precedence over a file, and its name is only a map key, so the file name
    // check applies further down.
    auto resource = resources.find(name);
    if (resource != resources.end()) {
      // Markers are expanded in this local string, which is then parsed into the new document.
      std::string text = resource->second.Content();
      KXPersistentAppStorage *storage = application_->Storage();
      if (storage != nullptr)
        storage->ExpandTemplate(text, "");
      loader.loadHTMLText(text, document_.get());
      return true;
    }
    if (!isPageFileName(name))
      return false;
    const std::string startPath = (*options_)["startpath"];
    loader.loadHTMLFile(NormalizeDirectoryPath(startPath) + name, document_.get());
    return true;
  } catch (...) {
    // Drops whatever a failed load had already put into the document.
    _replaceDocument(std::make_unique<KXHTML_Document2>());
    return false;
  }
}

void KXHTMLKontextN::AttachUpdateScript(KXHTML_Document2 *document, const std::string &contextId,
                                        const std::string &reference) {
  if (document == nullptr)
    return;
  DocumentChanged();
  document->addToHead(new KXJavaScriptHandler(WriteUpdateScript(contextId, "/"), true));
  // The head script defines quorvupdate, which this body script calls with the reference to start
  // the polling.
  KXHTML_script2 *firstPoll =
      document->addScript("", "quorvupdate(\"" + ScriptLiteral(reference) + "\");");
  if (firstPoll != nullptr)
    firstPoll->setAttribute("async", "yes");
}

void KXHTMLKontextN::HandlePageRequest(KXXHeader &request, KXXResponseHeader &response,
                                       std::string command) {
  if (command != kUpdateCommand) {
    KXSetTypedBody(response, kHtmlType, RenderDocument());
    return;
  }
  // The order matters: the answer must exist before the response function runs, since the function
  // may post elements into it and SetPollResult acts only on an existing answer. Taking the answer
  // comes last because it removes it. A result of 250 makes the page poll again after 250 ms; 0
  // ends the polling. Without a registered function the answer goes out as built, which also ends
  // it.
  const std::string reference = updateRegistry_.BuildUpdateAnswer(request, "reference");
  if (updateRegistry_.MarkReference(reference))
    updateRegistry_.SetPollResult(reference, updateRegistry_.CallResponseFunction(reference));
  KXSetTypedBody(response, kHtmlType, updateRegistry_.TakeAnswer(reference));
}

void KXHTMLKontextN::_replaceDocument(std::unique_ptr<KXHTML_Document2> document) {
  DocumentChanged();
  // Must precede the assignment, which deletes the old document that the widget records point
  // into.
  widgetManager_.ForgetDocument();
  document_ = std::move(document);
}

std::string RainbowText(const std::string &text) {
  static const char *const kColours[] = {"083cc1", "045c1e", "ad6d14", "7b3b81"};
  std::string result;
  for (std::size_t index = 0; index < text.size(); ++index) {
    result += "<span style=\"color : #";
    // Index 0 takes 083cc1, index 3 takes 7b3b81 and index 4 starts again at 083cc1.
    result += kColours[index % 4];
    result +=
        "; font-style : oblique;\">" + HtmlEscape(std::string(1, text[index]), true) + "</span>\n";
  }
  return result;
}
