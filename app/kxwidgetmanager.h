// KXWidgetManager: page elements as widgets, answered in the browser with JavaScript.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>

#include "html/kxhtml_document.h"
#include "http/kxxheader.h"
#include "markup/kxxmlelement.h"

class KXHTMLKontextN;

// Handles one browser event of a widget: gets the element id of the post and the whole request
// (for further form fields such as "vorkaactionparam1") and answers JavaScript for the page.
using KXWidgetHandler = std::function<std::string(std::string elementId, KXXHeader &request)>;

// One widget: label "" for a handler widget, the modal id for a modal one, "vorkadummy" for the
// null widget. The element pointers point into the page document, which owns them.
struct KXWidgetRecord {
  std::string label;
  KXXMLGenericElement *element = nullptr;
  KXXMLGenericElement *lock = nullptr;
  KXXMLGenericElement *envelope = nullptr;
  std::map<std::string, KXWidgetHandler> handlers;
};

// The widgets of one page context's document. It installs a client script and a hidden form in
// the page; the browser posts each widget event through that form to "/vorkawidget.handler" of
// the context, where HandlePost calls the registered handler. The emitting operations change the
// server-side document and answer the JavaScript that makes the same change in the browser; they
// answer "" when they did nothing. Every id, event name and value written into a script goes
// through the script escaping of the HTML model.
//
// The records point into the context's document: the context forgets them (ForgetDocument)
// before it deletes or replaces its document, an element removed through RemoveElement takes
// the records of its whole subtree with it, and SetInnerHTML those of the children it replaces,
// so no record ever points at a freed element.
//
// No lock of its own: it runs under the application's page-context lock.
class KXWidgetManager : public KXWidgetManager_base {
public:
  KXWidgetManager();
  KXWidgetManager(const KXWidgetManager &) = delete;
  KXWidgetManager &operator=(const KXWidgetManager &) = delete;
  // ClearWidgets: the elements must still exist (the context calls ForgetDocument first).
  ~KXWidgetManager() override;

  // Every record's element loses its observer; all records are forgotten.
  virtual void ClearWidgets();
  // Forgets the first record, in id order, whose element is that one.
  virtual void EraseWidgetsOf(KXXMLComplexElement *element);
  // Answers the removal blocks of the widget's element and, for a modal widget, of its lock and
  // envelope; deletes those of them that are children of the body and forgets every record of
  // their subtrees. The modal stack loses the widget's entry only when it is a modal widget.
  // Writes "ret: " and the answer on standard output.
  virtual std::string RemoveElement(const std::string &elementId, KXHTMLKontextN *context);
  // Makes the element with that id a widget with the handler under the event (replacing an
  // earlier one) and, unless options holds "silent", sets the element's event attribute to
  // call the client script and answers the script that does the same in the browser. "" when
  // the context has no document or no element has that id.
  virtual std::string AttachHandler(const std::string &elementId, KXHTMLKontextN *context,
                                    const std::string &event, KXWidgetHandler handler,
                                    std::map<std::string, std::string> &options);
  // Sets "silent" in options, then AttachHandler; answers "".
  virtual std::string AttachSilentHandler(const std::string &elementId, KXHTMLKontextN *context,
                                          const std::string &event, KXWidgetHandler handler,
                                          std::map<std::string, std::string> &options);
  // Shows the element (ownership passes to the document) above a lock layer, on top of the
  // modals shown before; answers the script that creates both in the browser.
  virtual std::string ShowModal(const std::string &id, KXXMLGenericElement *element,
                                KXHTMLKontextN *context);
  // The widget protocol's server side: answers the registered handler's script after the line
  // "// VorkaWidget handler", or a comment that no handler was found.
  virtual void HandlePost(KXXHeader &request, KXXResponseHeader &response);
  // Only for an event of the widget: empties that attribute.
  virtual std::string ClearAttribute(const std::string &elementId, const std::string &name);
  virtual std::string SetAttribute(const std::string &elementId, const std::string &name,
                                   const std::string &value);
  // Replaces the element's children by one raw text node holding the text; the widgets inside
  // the element are forgotten with them.
  virtual std::string SetInnerHTML(const std::string &elementId, const std::string &text);

  // The record of the id, or the null widget.
  KXWidgetRecord Widget(const std::string &elementId);
  // The first record in id order with that element, or the null widget.
  KXWidgetRecord WidgetOf(KXXMLComplexElement *element);
  // Adds the client script to the head and the hidden form to the body, unless the document
  // already holds an element with id "vorkawidget".
  void InstallWidgetClient();
  // Forgets the records, the modal stack and the document, while the document still exists:
  // called before the context deletes or replaces it.
  void ForgetDocument();
  // How many modal widgets are shown (counts the z-index of the next).
  std::size_t ModalDepth() const { return modalStack_.size(); }

private:
  // Follows a replaced document of the context; false, changing nothing, without a context or
  // when the context has no document.
  bool _meetDocument(KXHTMLKontextN *context);
  // Forgets every record whose element is the given one or lies below it.
  void _forgetSubtree(const KXXMLComplexElement *root);
  // Forgets every record with an element, lock or envelope strictly below the root.
  void _forgetBelow(const KXXMLComplexElement *root);

  KXWidgetRecord nullWidget_;
  std::map<std::string, KXWidgetRecord> widgets_;
  KXHTML_Document2 *document_ = nullptr;
  std::string contextId_;
  // A removed modal below the top leaves a null entry, so that the ids of the modals above it
  // stay unique; the top entries go when their modal is removed.
  std::deque<KXXMLGenericElement *> modalStack_;
};

// Puts the text into the answer's body (status 200, complete) behind the head fields
// "Content-Type: <contentType>" and "X-Content-Type-Options: nosniff".
void KXSetTypedBody(KXXResponseHeader &response, const std::string &contentType,
                    const std::string &text);
