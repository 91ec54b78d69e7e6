// KXWidgetManager: widget records, the emitted scripts and the widget post.
#include "app/kxwidgetmanager.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "app/kxhtmlkontextn.h"
#include "core/kxescape.h"
#include "html/kxhtml_baseelement.h"
#include "html/kxhtml_links.h"
#include "html/kxhtml_script.h"
#include "html/kxhtml_text.h"

namespace {

// Keeps the server-side record of each page widget and answers browser events with script, so that
// the document tree and the page in the browser change together. Attaching a handler or showing a
// modal first meets the context's document, which puts the client script and a hidden form into it
// once. An event in the browser posts that form; the post is matched by element id and event name
// to a stored handler, whose returned script the browser runs. Records hold plain pointers into
// the document tree, so they have to be dropped before the elements they name are deleted.
constexpr const char *kNullLabel = "vorkadummy";
constexpr const char *kMissingField = "nix";
// Has to equal the id given to the script element in InstallWidgetClient: finding it in a document
// is what shows that the client is already there.
constexpr const char *kClientId = "vorkawidget";
constexpr unsigned kModalBaseZ = 1000;
constexpr unsigned kModalZStep = 5;

// The client script of the widget form: the event handlers fill the hidden form and post it;
// the answer is run unless it is an HTML page ("<!" within its first 11 characters).
constexpr const char *kClientScript =
    R"JS(function vorkawidgethandlerP1(theobject, theaction, param1) {
  document.getElementById("vorkaactionfrm").setAttribute("value", theaction);
  document.getElementById("vorkaactionparam1frm").setAttribute("value", param1);
  document.getElementById("vorkaactionelementfrm").setAttribute("value", theobject.getAttribute("id"));
  vorkasubmit(document.getElementById("vorkawidgetform"));
}

function vorkawidgethandler(theobject, theaction) {
  vorkawidgethandlerP1(theobject, theaction, "none");
}

function vorkawidgetsuccess() {
  var answer = this.responseText;
  var marker = answer.indexOf("<!");
  if (marker >= 0 && marker <= 10) {
    return;
  }
  (0, eval)(answer);
}

function vorkasubmit(theform) {
  var action = theform.getAttribute("action");
  if (!action) {
    return;
  }
  var request = new XMLHttpRequest();
  request.onload = vorkawidgetsuccess;
  if (theform.getAttribute("method").toLowerCase() == "post") {
    request.open("POST", action, true);
    request.send(new FormData(theform));
  }
})JS";

// The client script finds the fields by id, while FormData sends them by name: "vorkaactionfrm"
// arrives as "vorkaaction". The context id field has no id because the script never changes it.
// Returning false from onsubmit keeps the browser from leaving the page, as the post goes through
// XMLHttpRequest.
std::string formMarkup(const std::string &contextId) {
  return "\n<form action=\"vorkawidget.handler\" id=\"vorkawidgetform\" method=\"post\" "
         "enctype=\"multipart/form-data\" onsubmit=\"return false\">\n"
         "  <input name=\"vorkaid\" type=\"hidden\" value=\"" +
         HtmlEscape(contextId) +
         "\" />\n"
         "  <input id=\"vorkaactionfrm\" name=\"vorkaaction\" type=\"hidden\" value=\"none\" />\n"
         "  <input id=\"vorkaactionelementfrm\" name=\"vorkaactionelement\" type=\"hidden\" "
         "value=\"none\" />\n"
         "  <input id=\"vorkaactionparam1frm\" name=\"vorkaactionparam1\" type=\"hidden\" "
         "value=\"none\" />\n"
         "</form>\n\n";
}

std::string byId(const std::string &elementId) {
  return "document.getElementById(\"" + ScriptLiteral(elementId) + "\")";
}

// Several blocks may follow one another in one answer, since a repeated var declaration is legal
// script. An id that the page lacks makes elem null, and the error then stops the rest of the
// answer, so the order of blocks matters.
std::string removalBlock(const std::string &elementId) {
  return "{\nvar elem = " + byId(elementId) + ";\nelem.parentElement.removeChild(elem);\n}\n";
}

// A posted name as it may stand in a comment line of the answer: no line end to leave the
// comment (CR, LF, and the line and paragraph separators U+2028 and U+2029, which end a script
// comment too), no "<" to open markup.
std::string commentSafe(const std::string &text) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char character = text[index];
    if (character == '\r' || character == '\n' || character == '<')
      continue;
    // Both separators take three bytes in UTF-8. The length test comes before the third byte is
    // read, and other characters that begin with the same two bytes are kept.
    if (character == '\xE2' && text.compare(index, 2, "\xE2\x80") == 0 && index + 2 < text.size() &&
        (text[index + 2] == '\xA8' || text[index + 2] == '\xA9')) {
      // Two bytes here and one from the loop step skip the whole character; for example "a",
      // U+2028, "b" becomes "ab".
      index += 2;
      continue;
    }
    safe += character;
  }
  return safe;
}

// A field missing from the post reads as "nix", so it goes through the ordinary look-up and
// normally ends in the "was not found" line instead of an error.
std::string formValue(KXXHeader &request, const std::string &name) {
  std::string value;
  if (!request.getFormValue(name, value))
    value = kMissingField;
  return value;
}

// Climbs the parent links, so an element counts as below itself; callers that want strict
// descendants exclude the root themselves. Every element on the way up must still exist.
bool isBelow(const KXXMLComplexElement *element, const KXXMLComplexElement *root) {
  for (; element != nullptr; element = element->parent())
    if (element == root)
      return true;
  return false;
}

} // namespace

void KXSetTypedBody(KXXResponseHeader &response, const std::string &contentType,
                    const std::string &text) {
  // The head fields travel as a head block before the body, which the answer's writer takes
  // out and sends among the head fields.
  response.setCGI();
  // The text goes straight into the body, behind the head block, without a joined copy.
  response.setBody("Content-Type: " + contentType + "\r\nX-Content-Type-Options: nosniff\r\n\r\n");
  response.body().Append(text);
}

KXWidgetManager::KXWidgetManager() { nullWidget_.label = kNullLabel; }

// Elements can outlive the manager, so they are detached from it here; those still recorded must
// exist at this point.
KXWidgetManager::~KXWidgetManager() { ClearWidgets(); }

// Dereferences every recorded element, so it must run while they are alive. When they may already
// be gone, the map is cleared directly instead, as _meetDocument does.
void KXWidgetManager::ClearWidgets() {
  for (auto &entry : widgets_)
    if (entry.second.element != nullptr)
      entry.second.element->setWidgetManager(nullptr);
  widgets_.clear();
}

// Removes the first match in key order and returns at once, because the erased iterator cannot be
// advanced.
void KXWidgetManager::EraseWidgetsOf(KXXMLComplexElement *element) {
  for (auto entry = widgets_.begin(); entry != widgets_.end(); ++entry) {
    if (entry->second.element == element) {
      widgets_.erase(entry);
      return;
    }
  }
}

// To be called before the document's elements are deleted. Resetting the pointer makes the next
// document count as new even if it is allocated at the same address, so it gets its own client
// script and form.
void KXWidgetManager::ForgetDocument() {
  ClearWidgets();
  modalStack_.clear();
  document_ = nullptr;
}

// True when there is a document to work on. Documents are told apart by address alone, and a
// changed one drops the old records.
bool KXWidgetManager::_meetDocument(KXHTMLKontextN *context) {
  // Without a context or a document there is nothing to meet: the records stay as they are.
  KXHTML_Document2 *document = context == nullptr ? nullptr : context->Document();
  if (document == nullptr)
    return false;
  if (document != document_) {
    // Stored before the client is installed, because the form markup carries this id back with
    // each post.
    contextId_ = context->Name();
    // The records belonged to the replaced document: forgotten without touching their elements.
    widgets_.clear();
    document_ = document;
    InstallWidgetClient();
  }
  return true;
}

// To be called before the subtree is deleted, since the search below the root follows parent links
// of living elements.
void KXWidgetManager::_forgetSubtree(const KXXMLComplexElement *root) {
  for (auto entry = widgets_.begin(); entry != widgets_.end();) {
    if (entry->second.element == root)
      entry = widgets_.erase(entry);
    else
      ++entry;
  }
  _forgetBelow(root);
}

// The root's own record survives, which SetInnerHTML relies on: the element stays while its
// children go. A record is dropped as soon as its element, lock or envelope lies below the root,
// so none is left with a dangling pointer.
void KXWidgetManager::_forgetBelow(const KXXMLComplexElement *root) {
  auto below = [root](const KXXMLComplexElement *element) {
    return element != nullptr && element != root && isBelow(element, root);
  };
  for (auto entry = widgets_.begin(); entry != widgets_.end();) {
    const KXWidgetRecord &record = entry->second;
    if (below(record.element) || below(record.lock) || below(record.envelope))
      entry = widgets_.erase(entry);
    else
      ++entry;
  }
}

void KXWidgetManager::InstallWidgetClient() {
  if (document_ == nullptr || document_->findFirstByAttributeValue("id", kClientId) != nullptr)
    return;
  auto *script = new KXHTML_script2("", kClientScript);
  script->assignAttribute("id='vorkawidget'");
  document_->addToHead(script);
  document_->addToBody(new KXHTML_text2(formMarkup(contextId_)));
}

std::string KXWidgetManager::AttachHandler(const std::string &elementId, KXHTMLKontextN *context,
                                           const std::string &event, KXWidgetHandler handler,
                                           std::map<std::string, std::string> &options) {
  if (!_meetDocument(context))
    return std::string();
  KXXMLGenericElement *element = document_->findFirstByAttributeValue("id", elementId);
  if (element == nullptr)
    return std::string();
  // The first handler for an element creates its record; a later one for the same event replaces
  // the earlier.
  KXWidgetRecord &record = widgets_[elementId];
  record.element = element;
  record.handlers[event] = std::move(handler);
  // The presence of the key counts, not its value. The handler is stored by now, but neither the
  // tree nor the page gets the event attribute.
  if (options.count("silent") != 0)
    return std::string();
  // The event name stands in a single-quoted string of the attribute's script; in the answer
  // that script is itself inside a double-quoted string.
  const std::string eventLiteral = ScriptLiteral(event);
  // The event name is also the action that the browser posts: with "onclick", the post carries
  // "onclick" and HandlePost looks up the handler under that key.
  element->setAttribute(event, "vorkawidgethandler(this, '" + eventLiteral + "');");
  return byId(elementId) + ".setAttribute(\"" + eventLiteral + "\",\"vorkawidgethandler(this, '" +
         ScriptLiteral(eventLiteral) + "');\");\n";
}

std::string KXWidgetManager::AttachSilentHandler(const std::string &elementId,
                                                 KXHTMLKontextN *context, const std::string &event,
                                                 KXWidgetHandler handler,
                                                 std::map<std::string, std::string> &options) {
  // Written into the caller's map and left there, so a later AttachHandler call with the same map
  // is silent too.
  options["silent"] = "true";
  AttachHandler(elementId, context, event, std::move(handler), options);
  return std::string();
}

std::string KXWidgetManager::ShowModal(const std::string &id, KXXMLGenericElement *element,
                                       KXHTMLKontextN *context) {
  // Ownership is taken before any check, so the element is deleted on the early return as well.
  std::unique_ptr<KXXMLGenericElement> owned(element);
  if (!_meetDocument(context) || id.empty() || !owned)
    return std::string();
  // Each open modal lies above the previous one: with an empty stack the lock gets 1000 and the
  // envelope 1001, with one entry 1005 and 1006. The numbers also form the ids of the two divs, so
  // they must differ between modals on the page.
  const std::size_t lockZ = kModalZStep * modalStack_.size() + kModalBaseZ;
  const std::string z = std::to_string(lockZ);
  const std::string envelopeZ = std::to_string(lockZ + 1);
  std::string answer;

  auto lock = std::make_unique<KXHTML_div2>("modallock" + z, false);
  lock->assignAttribute("style='position:fixed; top:0; left:0; width:100%; height:100%; "
                        "background-color:green; opacity:0.8; z-index:" +
                        z + ";'");
  // The script is made while the div is still owned here; after release its lifetime belongs to
  // the document.
  answer += lock->toJavaScript();
  KXHTML_div2 *lockView = lock.get();
  if (document_->addToBody(lock.release()) == nullptr)
    lockView = nullptr;

  auto envelope = std::make_unique<KXHTML_div2>("modalenvelope" + envelopeZ, false);
  envelope->assignAttribute("style='position:fixed; transform: translate(-50%, -50%); top:50%; "
                            "left:50%; z-index:" +
                            envelopeZ + ";'");
  // The plain pointer is taken before the move empties the owner; the stack and the record need it
  // later.
  KXXMLGenericElement *shown = owned.get();
  KXHTML_AppendOwned(*envelope, std::move(owned));
  answer += envelope->toJavaScript();
  KXHTML_div2 *envelopeView = envelope.get();
  if (document_->addToBody(envelope.release()) == nullptr)
    return answer; // the page has no body to show it in: nothing of it was kept

  modalStack_.push_back(shown);
  // Replaces a whole record of that id, handlers included, so handlers for the modal are attached
  // after it is shown.
  widgets_[id] = KXWidgetRecord{id, shown, lockView, envelopeView, {}};
  return answer;
}

std::string KXWidgetManager::RemoveElement(const std::string &elementId, KXHTMLKontextN *) {
  std::string answer;
  auto found = widgets_.find(elementId);
  if (found != widgets_.end()) {
    // A copy, because the map entry is erased below while its pointers are still needed.
    const KXWidgetRecord record = found->second;
    // The element comes before its envelope: once the envelope had left the page, the look-up of
    // the element inside it would give null and the script would fail.
    std::vector<std::string> removedIds{elementId};
    if (record.lock != nullptr)
      removedIds.push_back(record.lock->getAttribute("id", ""));
    if (record.envelope != nullptr)
      removedIds.push_back(record.envelope->getAttribute("id", ""));
    for (const std::string &id : removedIds)
      answer += removalBlock(id);
    if (record.lock != nullptr) {
      auto entry = std::find(modalStack_.begin(), modalStack_.end(), record.element);
      // The slot is emptied, not erased, so the stack size still reflects the highest open modal.
      // With locks at 1000, 1005 and 1010, closing the middle one keeps three slots and the next
      // lock gets 1015; closing the top one then drops two slots and the next gets 1005.
      if (entry != modalStack_.end())
        *entry = nullptr;
      while (!modalStack_.empty() && modalStack_.back() == nullptr)
        modalStack_.pop_back();
    }
    EraseWidgetsOf(record.element);
    KXHTML_html2 *html = document_ == nullptr ? nullptr : document_->html();
    KXXMLGenericElement *body = html == nullptr ? nullptr : html->body();
    for (const std::string &id : removedIds) {
      if (body == nullptr)
        break;
      if (id.empty()) // would match every child without an id
        continue;
      KXXMLGenericElement *child = nullptr;
      // Looks at direct children of the body. A modal's element sits inside its envelope, so it is
      // passed over here and goes when the envelope is removed.
      for (const auto &node : body->childNodes()) {
        KXXMLGenericElement *candidate = node->asGenericElement();
        if (candidate != nullptr && candidate->hasAttributeValue("id", id)) {
          child = candidate;
          break;
        }
      }
      if (child == nullptr)
        continue;
      // Widgets inside the removed subtree go with it.
      _forgetSubtree(child);
      body->removeChildByAttributeValue("id", id);
    }
  }
  std::cout << ("ret: " + answer + "\n") << std::flush;
  return answer;
}

// Works on recorded widgets alone. The tree is changed at once, the page when the browser runs the
// returned script, so the caller has to pass that script on in its answer.
std::string KXWidgetManager::SetAttribute(const std::string &elementId, const std::string &name,
                                          const std::string &value) {
  auto found = widgets_.find(elementId);
  if (found == widgets_.end() || found->second.element == nullptr)
    return std::string();
  found->second.element->setAttribute(name, value);
  return byId(elementId) + ".setAttribute(\"" + ScriptLiteral(name) + "\",\"" +
         ScriptLiteral(value) + "\");\n";
}

// Acts only on a name that has a handler. The attribute is set to an empty string and the handler
// stays in the record.
std::string KXWidgetManager::ClearAttribute(const std::string &elementId, const std::string &name) {
  auto found = widgets_.find(elementId);
  if (found == widgets_.end() || found->second.handlers.count(name) == 0 ||
      found->second.element == nullptr)
    return std::string();
  found->second.element->setAttribute(name, "");
  return byId(elementId) + ".setAttribute(\"" + ScriptLiteral(name) + "\",\"\");\n";
}

// The browser parses the text as markup, so plain text needs escaping by the caller. The new
// content is one text node in the tree, and widgets inside it have no records.
std::string KXWidgetManager::SetInnerHTML(const std::string &elementId, const std::string &text) {
  auto found = widgets_.find(elementId);
  if (found == widgets_.end() || found->second.element == nullptr)
    return std::string();
  KXXMLGenericElement *element = found->second.element;
  // The widgets inside the element go with its children.
  _forgetBelow(element);
  element->deleteChildren();
  element->appendChild(new KXHTML_text2(text));
  return byId(elementId) + ".innerHTML=\"" + ScriptLiteral(text) + "\";\n";
}

void KXWidgetManager::HandlePost(KXXHeader &request, KXXResponseHeader &response) {
  const std::string action = formValue(request, "vorkaaction");
  std::cout << ("content: " + action + "\n") << std::flush;
  const std::string elementId = formValue(request, "vorkaactionelement");
  std::cout << ("content1: " + elementId + "\n") << std::flush;
  const std::string param = formValue(request, "vorkaactionparam1");
  std::cout << ("content2: " + param + "\n") << std::flush;

  // This line fills the first 23 characters, so "<!" cannot occur where the client script looks
  // for an HTML page, and the answer is run whatever the handler returns.
  std::string answer = "// VorkaWidget handler\n";
  auto found = widgets_.find(elementId);
  const KXWidgetHandler *handler = nullptr;
  if (found != widgets_.end()) {
    auto entry = found->second.handlers.find(action);
    if (entry != found->second.handlers.end())
      handler = &entry->second;
  }
  if (handler != nullptr) {
    // A copy: the handler may change the widget's records while it runs.
    KXWidgetHandler call = *handler;
    answer += call(elementId, request);
  } else {
    answer += "// a handler for " + commentSafe(elementId) + "/" + commentSafe(action) +
              " was not found.\n";
  }
  KXSetTypedBody(response, "text/javascript; charset=utf-8", answer);
}

// Answers a copy, so changes to it do not reach the stored record; an unknown id gives the record
// labelled "vorkadummy".
KXWidgetRecord KXWidgetManager::Widget(const std::string &elementId) {
  auto found = widgets_.find(elementId);
  return found == widgets_.end() ? nullWidget_ : found->second;
}

// Searches by address through all records and answers a copy of the first match in key order.
KXWidgetRecord KXWidgetManager::WidgetOf(KXXMLComplexElement *element) {
  for (const auto &entry : widgets_)
    if (entry.second.element == element)
      return entry.second;
  return nullWidget_;
}
