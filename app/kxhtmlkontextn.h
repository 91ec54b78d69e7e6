// KXHTMLKontextN, the page context: one HTML page on the server, its routes, widgets and updates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/kxpageupdateregistry.h"
#include "app/kxstringstorage.h"
#include "app/kxwidgetmanager.h"
#include "core/kxgavetascheduler2.h"
#include "html/kxhtml_baseelement.h"
#include "html/kxhtml_document.h"
#include "http/kxtransceiverclient.h"

class KXVorkaApplication2;

// Answers one request routed to a page context by its path.
using KXPageHandler =
    std::function<void(KXXHeader &request, KXXResponseHeader &response, std::string command)>;

// The hidden command form that AddFormCommand appends to a page: a "form" element with the id,
// method "POST", the action and one hidden input "vorkaid" holding the context's name.
class KXHTML_CommandFormN1 : public KXHTML_BaseElement2 {
public:
  KXHTML_CommandFormN1(const std::string &id, const std::string &action,
                       const std::string &vorkaid);
  ~KXHTML_CommandFormN1() override;
};

// The server-side state of one HTML application page. It owns its document, routes the paths of
// the requests addressed to it ("/" renders the page or answers a page-update poll,
// "/vorkawidget.handler" answers widget posts, applications add more through Handlers()), embeds
// the page's widget manager and update registry, and prepares the document for the browser.
//
// The application keeps contexts by Name(), owns every context registered with it, hands each
// request that names a context to DispatchRequest under the context's own lock (Mutex()), so that
// one request at a time reaches a context while other contexts handle theirs beside it, and
// deletes contexts through the virtual destructor. A context that leaves the answer's status at
// 500 has not handled the request.
//
// A page read (a request for "/" through the built-in route, without the command "quorvupdate")
// is answered from a copy of the page text kept from the last page read, as long as the page
// cannot have changed since. The copy is dropped by every other request routed to the context
// (any handler may change the page), by the operations here that change the document or hand it
// out (Document, Body, Head, WidgetManager, LoadStartPage, StampContextId, AddFormCommand,
// AttachUpdateScript) and by DocumentChanged. Code that changes the page in any other way (through
// an element pointer kept from before, from another thread, or in a RenderDocument override
// before it calls this one) takes Mutex() and calls DocumentChanged.
class KXHTMLKontextN : public KXTransceiverKontext {
public:
  // Throws KXException "App must be defined, but is nullptr" for a null application. The number,
  // the text and the parent are accepted and not kept. The options map is not copied: it must
  // outlive the context.
  KXHTMLKontextN(KXVorkaApplication2 *application, const std::string &name, std::uint32_t number,
                 std::string text, std::map<std::string, std::string> &options,
                 KXHTMLKontextN *parent);
  KXHTMLKontextN(const KXHTMLKontextN &) = delete;
  KXHTMLKontextN &operator=(const KXHTMLKontextN &) = delete;

  // Empty hooks for derived pages.
  virtual void FirstHook();
  // The document's body and head, made when missing; null without a document.
  virtual KXXMLGenericElement *Body();
  virtual KXXMLGenericElement *Head();
  virtual void SecondHook();
  // The document as HTML text, "" without a document. During a page read, the text kept from the
  // last page read while the page has not changed since.
  virtual std::string RenderDocument();
  // Wires the first element whose "name" is the name to a new hidden command form posting to
  // that name: the element's onclick submits the form "formcommand<N>". False, changing nothing,
  // without a document, without such an element or on any failure. The flag changes nothing.
  virtual bool AddFormCommand(const std::string &name, int flag);
  // The widget records go first, while the document they point into still exists.
  ~KXHTMLKontextN() override;
  virtual KXHTML_Document2 *Document();
  // An empty name is ignored.
  virtual void AddName(const std::string &name);
  // The first name in name order; "" when there is none.
  virtual std::string Name();
  virtual std::map<std::string, std::uintptr_t> CopyNames();
  // Adds the head script `vorkaid="<id>";` and sets (or adds) the inputs "vorkaid" = id and
  // "vorkageometry" = "empty" in every form of the page. Throws KXException "the document can't
  // be a nullptr" without a document.
  virtual void StampContextId(const std::string &id);
  // Calls the handler of the request's handler path (else its path), exact match; an unknown
  // path leaves the answer untouched. Exceptions of the handler pass on.
  void DispatchRequest(KXXHeader &request, KXXResponseHeader &response,
                       const std::string &command) override;
  virtual KXGavetaScheduler2 &Scheduler();

  std::map<std::string, KXPageHandler> &Handlers() { return handlers_; }
  std::map<std::string, std::string> &Options() { return *options_; }
  // The widget operations change the page: the kept page text is dropped.
  KXWidgetManager &WidgetManager();
  KXPageUpdateRegistry &UpdateRegistry() { return updateRegistry_; }
  KXVorkaApplication2 *Application() { return application_; }

  // The context's request lock, held by the application while the context handles a request.
  // Recursive: a handler may dispatch another request to its own context.
  std::recursive_mutex &Mutex() { return mutex_; }
  // The page may have changed: the next page read prints it again. Any thread, any time.
  void DocumentChanged() { documentVersion_.fetch_add(1, std::memory_order_acq_rel); }

  // Replaces the document by the named page: a resource of that name, its template markers
  // expanded through the application's storage, or else the file of that name below the option
  // "startpath" (added as "" when absent). A file name must be made of letters, digits, "_",
  // "-", "." and "/", must not start with "/" and must not hold ".."; any other name, like any
  // failure, leaves an empty document and answers false. The widget records of the replaced
  // document are forgotten. A parse error is not a failure: its text ends up in the body.
  bool LoadStartPage(const std::string &name, std::map<std::string, KXStringStorage> &resources);

  // Adds the page-update script (for this page, "/") to the head of the document and the first
  // poll for the reference to its body. Uses no state of the context.
  void AttachUpdateScript(KXHTML_Document2 *document, const std::string &contextId,
                          const std::string &reference);
  // The handler of "/": with the command "quorvupdate" a page-update poll answered with the
  // update document, otherwise the whole page. Both are text/html.
  void HandlePageRequest(KXXHeader &request, KXXResponseHeader &response, std::string command);

private:
  // Deletes the document after the widget manager has forgotten its records.
  void _replaceDocument(std::unique_ptr<KXHTML_Document2> document);

  KXWidgetManager widgetManager_;
  KXVorkaApplication2 *application_;
  std::map<std::string, std::string> *options_;
  std::map<std::string, KXPageHandler> handlers_;
  std::unique_ptr<KXHTML_Document2> document_;
  std::map<std::string, std::uintptr_t> names_;
  KXPageUpdateRegistry updateRegistry_;
  std::uint64_t formCounter_ = 0;
  std::recursive_mutex mutex_;
  // Counts the changes of the page; the kept text belongs to the count it was printed at. Both
  // texts are used by page reads only, under the request lock.
  std::atomic<std::uint64_t> documentVersion_{0};
  // Requests other than page reads under way (nested in one another on the request lock's
  // thread); no text is kept or answered meanwhile.
  std::atomic<int> changingRequests_{0};
  std::uint64_t keptVersion_ = 0;
  bool pageKept_ = false;
  std::string keptPage_;
};

// One line per byte of the text: `<span style="color : #<colour>; font-style : oblique;">`, the
// byte HTML-escaped (a space as "&nbsp;"), `</span>` and a line feed; the colours cycle through
// 083cc1, 045c1e, ad6d14 and 7b3b81.
std::string RainbowText(const std::string &text);
