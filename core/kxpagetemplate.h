// Page templates: marked sections of static HTML pages ("<!--begin_NAME-->" ... "<!--end_NAME-->")
// kept in step with a template page, and the generated language section of a page.
#pragma once

#include <string>

// Gives every section of that name in the text the replacement as its content; the markers stay.
// The scan goes on after the inserted text, so a replacement holding the section's own begin
// marker is not replaced again. A begin marker without an end marker after it is skipped. True
// when at least one section was replaced.
bool ReplaceMarkedSection(std::string &text, const std::string &name,
                          const std::string &replacement);

// Updates the page file from the template file: every section of the template (but "PageCode")
// is copied into the page's sections of the same name, and the page's "PageCode" section gets the
// page's language meta, the script variable KXPageCode naming the page and, when the template's
// "LangCodes" section lists the page's language, one alternate link per other language, below
// the template's "HTMLBase" address. The language is the page path's text before its first "/"
// or "\", or "EN" when there is none (or it is first); the rest of the path follows the language
// in the links.
//
// Nothing is written when either file cannot be read whole or is empty. Otherwise "writing " and
// the page path go to standard output and the page is replaced through a temporary file in its
// own directory, so a failed write leaves the page as it was. Answers 0.
int GenerateLanguagePage(const std::string &pagePath, const std::string &templatePath);
