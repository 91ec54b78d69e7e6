// The HTML tag table: what the markup reader's "html" and "xmlhtml" document types make for each
// HTML tag, and the registration that hands it to the reader.
#pragma once

#include "markup/kxdtd.h"

// Stores one factory per tag-table entry of the tag list (115 tags; "figure" has none) in the
// document type's tag-factory map and the 16 void tags in its void-element set. A factory makes a
// new object of the tag's class (KXHTML_<tag>2, made without arguments) whatever text it is
// given; the caller owns it. A factory already stored under one of these tags is replaced; other
// entries are kept and nothing is cleared.
void KXDTD_HTML_fillelements(KXDTD &dtd);

// KXDTD_FillHTMLHooks (declared by the markup reader) is defined here: it hands the reader the
// tag table for "html" and "xmlhtml" and the doctype and text nodes of "html". Every program that
// links the HTML library links it (the library's link options ask for it), so readers made
// anywhere in such a program read HTML without a call of their own.
