// The HTML tag table, made from the one tag list, and its registration with the markup reader.
#include "html/kxhtml_tagtable.h"

#include "html/kxhtml_document.h"
#include "html/kxhtml_forms.h"
#include "html/kxhtml_head.h"
#include "html/kxhtml_links.h"
#include "html/kxhtml_progress.h"
#include "html/kxhtml_script.h"
#include "html/kxhtml_tags.h"
#include "html/kxhtml_text.h"

#include <string>
#include <type_traits>

namespace {

template <class Tag> KXXMLComplexElement *makeTag(std::string) { return new Tag(); }

// A tag is void exactly when the list gives it the void family; the class must carry the family
// the list names, so the factories, the void set and the classes cannot disagree.
template <class Tag, class Family> void registerTag(KXDTD &dtd, const char *tag) {
  static_assert(std::is_base_of_v<Family, Tag>, "tag class lacks the family of the tag list");
  dtd.setTagFactory(tag, &makeTag<Tag>);
  if constexpr (std::is_same_v<Family, KXHTML_ElementType2>)
    dtd.addVoidElement(tag);
}

} // namespace

void KXDTD_HTML_fillelements(KXDTD &dtd) {
#define KXHTML_ENTRY_TABLE(tag, family) registerTag<KXHTML_##tag##2, family>(dtd, #tag);
#define KXHTML_ENTRY_NOTABLE(tag, family)
#define KXHTML_TAG(tag, family, shape, entry) KXHTML_ENTRY_##entry(tag, family)
#include "html/kxhtml_tags.def"
#undef KXHTML_TAG
#undef KXHTML_ENTRY_NOTABLE
#undef KXHTML_ENTRY_TABLE
}

void KXDTD_FillHTMLHooks(KXDTDHTMLHooks *hooks) {
  hooks->fillElements = &KXDTD_HTML_fillelements;
  hooks->makeDoctype = [](const std::string &text, KXDTD &) -> KXXMLComplexElement * {
    return new KXHTML_Doctype2(text);
  };
  hooks->makeText = [](const std::string &text, KXDTD &) -> KXXMLComplexElement * {
    return new KXHTML_text2(text);
  };
}
