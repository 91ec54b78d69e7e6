// KXDTDLoader: the front of the markup reader for the rest of the system (XML streams, HTML files
// and texts into a page, single tags, element copies).
#pragma once

#include "html/kxhtml_document.h"
#include "markup/kxxmlelement.h"

#include <cstddef>
#include <istream>
#include <string>

// Each call builds a reader of its own, parses with it, takes over what it answers and destroys
// the reader with everything else that was parsed; no call depends on an earlier one, and calls
// on different threads are independent as long as they share no stream, text or document. No
// operation throws: failures come back as error texts, null results or, for the page loaders, a
// pre element in the page. Every element handed out has no parent and belongs to the caller.
// The stream or text must outlive the call and is not changed by it.
class KXDTDLoader {
public:
  KXDTDLoader();
  ~KXDTDLoader();

  // Reads the whole stream with the named document type and answers its first top-level element
  // (a tag or a doctype; text, white space, comments and processing instructions are skipped), or
  // null when there is none. A parse failure puts its message into error and answers null; any
  // other failure answers null and leaves error as it was. A null stream is a failure.
  KXXMLComplexElement *readXMLStream(std::istream *stream, const std::string &dtdName,
                                     std::string &error);
  // Reads the HTML text with "html". result := the element read, null when none was read or it is
  // not a generic element (that one is deleted). Answers the parse message, or empty; a failure
  // outside the parse appends "error while creating HTML element".
  std::string createHTMLElement(const std::string &html, KXXMLGenericElement *&result);
  // Read the page file (binary) or text with "html" into the document: a top-level doctype and
  // html element of the page replace the document's own; everything else outside the html element
  // is dropped. On a failure the message goes, HTML-escaped, into a pre element at the end of the
  // document's body (a missing file gives "error in stream around line 1"). Always answer true; a
  // null document is left alone.
  bool loadHTMLFile(const std::string &path, KXHTML_Document2 *document);
  bool loadHTMLText(const std::string &html, KXHTML_Document2 *document);
  // As readXMLStream over the text from start on; onlyOne stops after the first token. When an
  // element is answered, *end := the position in the text just past what the reader took (end may
  // be null); otherwise *end is not written.
  KXXMLComplexElement *readElementFromString(const std::string *text, std::size_t start,
                                             std::size_t *end, const std::string &dtdName,
                                             std::string &error, bool onlyOne);
  // Prints the element and reads the print back with "html", whatever the element was read with.
  // Null for null, for a copy that is not a generic element and on every failure.
  KXXMLGenericElement *copyElement(const KXXMLComplexElement *element);
};
