// The tag classes made from the tag list.
#include "html/kxhtml_tags.h"

// The base element part is built first by its default (placeholder) constructor; every family
// base then sets the same tag.
#define KXHTML_INIT_PLAIN(tag, family) family(#tag)
#define KXHTML_INIT_TEXT(tag, family) family(#tag), KXHTML_ElementType0A(#tag)
#define KXHTML_INIT_CONTAINER(tag, family)                                                         \
  family(#tag), KXHTML_ElementType0A(#tag), KXHTML_ElementType0B(#tag), KXHTML_ElementType0C(#tag)
#define KXHTML_DEFINE_CLASS(tag, init)                                                             \
  KXHTML_##tag##2 ::KXHTML_##tag##2() : init {}                                                    \
  KXHTML_##tag##2 ::~KXHTML_##tag##2() = default;
#define KXHTML_DEFINE_PLAIN(tag, family) KXHTML_DEFINE_CLASS(tag, KXHTML_INIT_PLAIN(tag, family))
#define KXHTML_DEFINE_TEXT(tag, family) KXHTML_DEFINE_CLASS(tag, KXHTML_INIT_TEXT(tag, family))
#define KXHTML_DEFINE_CONTAINER(tag, family)                                                       \
  KXHTML_DEFINE_CLASS(tag, KXHTML_INIT_CONTAINER(tag, family))
#define KXHTML_DEFINE_OWN(tag, family)

#define KXHTML_TAG(tag, family, shape, entry) KXHTML_DEFINE_##shape(tag, family)
#include "html/kxhtml_tags.def"
#undef KXHTML_TAG
