// The tag classes made from the tag list (kxhtml_tags.def), and that list as data.
#pragma once

#include "html/kxhtml_baseelement.h"

#include <cstddef>
#include <string_view>
#include <type_traits>

// Each class made here is KXHTML_<tag>2: a distinct class whose only constructor takes no
// arguments, builds the base element part under the placeholder name, then runs its family bases
// in order with its tag, and makes no child. The destructor is its only other member. The
// KXHTML_BASES_ macros list the bases that follow the first "public".
#define KXHTML_BASES_PLAIN(family) family
#define KXHTML_BASES_TEXT(family) family, public KXHTML_ElementType0A
#define KXHTML_BASES_CONTAINER(family)                                                             \
  family, public KXHTML_ElementType0A, public KXHTML_ElementType0B, public KXHTML_ElementType0C
#define KXHTML_DECLARE_CLASS(tag, bases)                                                           \
  class KXHTML_##tag##2 : public bases {                                                           \
  public:                                                                                          \
    KXHTML_##tag##2();                                                                             \
    ~KXHTML_##tag##2() override;                                                                   \
  };
#define KXHTML_DECLARE_PLAIN(tag, family) KXHTML_DECLARE_CLASS(tag, KXHTML_BASES_PLAIN(family))
#define KXHTML_DECLARE_TEXT(tag, family) KXHTML_DECLARE_CLASS(tag, KXHTML_BASES_TEXT(family))
#define KXHTML_DECLARE_CONTAINER(tag, family)                                                      \
  KXHTML_DECLARE_CLASS(tag, KXHTML_BASES_CONTAINER(family))
#define KXHTML_DECLARE_OWN(tag, family)

#define KXHTML_TAG(tag, family, shape, entry) KXHTML_DECLARE_##shape(tag, family)
#include "html/kxhtml_tags.def"
#undef KXHTML_TAG

#undef KXHTML_DECLARE_OWN
#undef KXHTML_DECLARE_CONTAINER
#undef KXHTML_DECLARE_TEXT
#undef KXHTML_DECLARE_PLAIN
#undef KXHTML_DECLARE_CLASS
#undef KXHTML_BASES_CONTAINER
#undef KXHTML_BASES_TEXT
#undef KXHTML_BASES_PLAIN

// How an element of a family prints.
constexpr int KXHTML_FAMILY_END_TAG = 0;      // KXHTML_ElementType0
constexpr int KXHTML_FAMILY_OPTIONAL_END = 1; // KXHTML_ElementType1
constexpr int KXHTML_FAMILY_VOID = 2;         // KXHTML_ElementType2

// How a class of the list comes about (the shape column).
constexpr int KXHTML_SHAPE_PLAIN = 0;     // the family alone
constexpr int KXHTML_SHAPE_TEXT = 1;      // the family and KXHTML_ElementType0A
constexpr int KXHTML_SHAPE_CONTAINER = 2; // the family, KXHTML_ElementType0A, 0B and 0C
constexpr int KXHTML_SHAPE_OWN = 3;       // written by hand

// One row of the tag list, for code that needs the names and kinds without the classes (the
// void-element set, tests).
struct KXHTMLTagInfo {
  std::string_view tag;
  int family;
  int shape;
  bool inTagTable;
  bool isVoid() const { return family == KXHTML_FAMILY_VOID; }
};

template <class Family> constexpr int KXHTML_FamilyCode() {
  if constexpr (std::is_same_v<Family, KXHTML_ElementType2>)
    return KXHTML_FAMILY_VOID;
  else if constexpr (std::is_same_v<Family, KXHTML_ElementType1>)
    return KXHTML_FAMILY_OPTIONAL_END;
  else {
    static_assert(std::is_same_v<Family, KXHTML_ElementType0>, "not a family base");
    return KXHTML_FAMILY_END_TAG;
  }
}

#define KXHTML_SHAPE_CODE_PLAIN KXHTML_SHAPE_PLAIN
#define KXHTML_SHAPE_CODE_TEXT KXHTML_SHAPE_TEXT
#define KXHTML_SHAPE_CODE_CONTAINER KXHTML_SHAPE_CONTAINER
#define KXHTML_SHAPE_CODE_OWN KXHTML_SHAPE_OWN
#define KXHTML_IN_TABLE_TABLE true
#define KXHTML_IN_TABLE_NOTABLE false

// Every tag of the list, in its order.
inline constexpr KXHTMLTagInfo KXHTML_TAG_LIST[] = {
#define KXHTML_TAG(tag, family, shape, entry)                                                      \
  {#tag, KXHTML_FamilyCode<family>(), KXHTML_SHAPE_CODE_##shape, KXHTML_IN_TABLE_##entry},
#include "html/kxhtml_tags.def"
#undef KXHTML_TAG
};

#undef KXHTML_IN_TABLE_NOTABLE
#undef KXHTML_IN_TABLE_TABLE
#undef KXHTML_SHAPE_CODE_OWN
#undef KXHTML_SHAPE_CODE_CONTAINER
#undef KXHTML_SHAPE_CODE_TEXT
#undef KXHTML_SHAPE_CODE_PLAIN

inline constexpr std::size_t KXHTML_TAG_COUNT = std::size(KXHTML_TAG_LIST);
