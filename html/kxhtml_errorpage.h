// Ready-made pieces of HTML: the not-found page, the reload form and its child-frame page.
#pragma once

#include "html/kxhtml_document.h"
#include "html/kxhtml_forms.h"

#include <string>

// The texts with which the server builds its not-found page.
inline constexpr char KXHTML_NOT_FOUND_TITLE[] = "Error 404 - not found";
inline constexpr char KXHTML_NOT_FOUND_BODY[] =
    "<h1>Error 404 - not found</h1>The requested page was not found or the project was timed out.";
inline constexpr char KXHTML_NOT_FOUND_HREF[] = "/";
inline constexpr char KXHTML_NOT_FOUND_LINK_TEXT[] = "Startseite";

// The not-found page: a bare document whose head holds only a title and whose body holds the
// body text, a line break and a link. Every text is written as given: the body text may carry
// markup, so text from outside the program must be HtmlEscape'd by the caller first.
class KXHTML_ErrorMsg404 : public KXHTML_Document2 {
public:
  KXHTML_ErrorMsg404(const std::string &title, const std::string &bodyText, const std::string &href,
                     const std::string &linkText);
  ~KXHTML_ErrorMsg404() override;

  // The page built with the four KXHTML_NOT_FOUND_ texts, as print writes it. Made once per
  // process on first use and shared read-only afterwards (thread-safe), so a server that answers
  // every miss with it builds no tree per request.
  static const std::string &standardText();
};

// An invisible form (style "visibility: collapse;", method "POST") that posts a reload command:
// the submit button "vorkareloadbutton", a hidden "vorkaid" carrying the id (left out for an empty
// id) and a hidden "vorkacommand" with the value "vorkareloadcommand". The action is set only when
// it is not empty.
class KXHTMLReloadPost : public KXHTML_form2 {
public:
  KXHTMLReloadPost(const std::string &action, const std::string &id);
  ~KXHTMLReloadPost() override;
};

// A page for a child frame whose script presses the parent page's "vorkareloadbutton".
class KXHTMLReloadPostFromChild : public KXHTML_Document2 {
public:
  KXHTMLReloadPostFromChild();
  ~KXHTMLReloadPostFromChild() override;
};
