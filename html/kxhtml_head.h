// Head and embedded elements: meta declarations, style-sheet links, images and inline frames.
#pragma once

#include "html/kxhtml_baseelement.h"
#include "markup/kxxmlattribute.h"

#include <string>

// A meta declaration ("meta", void), given as one attribute text such as charset="utf-8".
class KXHTML_meta2 : public KXHTML_ElementType2 {
public:
  // A non-empty text goes to assignAttribute (name, "=", quoted value); a text without "=" sets
  // nothing. The default makes what the tag table makes.
  explicit KXHTML_meta2(const std::string &attributes = std::string());
  ~KXHTML_meta2() override;
};

// A link to a style sheet ("link", void): "type" is "text/css" and "rel" "stylesheet" in every
// case; "href" is set only when not empty.
class KXHTML_link2 : public KXHTML_ElementType2 {
public:
  explicit KXHTML_link2(const std::string &href = std::string());
  ~KXHTML_link2() override;

  KXXMLStringKXAttribute &type() { return type_; }
  KXXMLStringKXAttribute &rel() { return rel_; }
  KXXMLStringKXAttribute &href() { return href_; }

private:
  KXXMLStringKXAttribute type_;
  KXXMLStringKXAttribute rel_;
  KXXMLStringKXAttribute href_;
};

// An image ("img", void); each attribute is set only when its argument is not empty.
class KXHTML_img2 : public KXHTML_ElementType2 {
public:
  explicit KXHTML_img2(const std::string &src = std::string(),
                       const std::string &alt = std::string(),
                       const std::string &title = std::string());
  ~KXHTML_img2() override;

  KXXMLStringKXAttribute &src() { return src_; }
  KXXMLStringKXAttribute &alt() { return alt_; }
  KXXMLStringKXAttribute &title() { return title_; }

private:
  KXXMLStringKXAttribute src_;
  KXXMLStringKXAttribute alt_;
  KXXMLStringKXAttribute title_;
};

// An inline frame ("iframe") with its fallback text: src, width and height are set only when not
// empty; one text child holds the text in every case, also when it is empty.
class KXHTML_iframe2 : public KXHTML_ElementType0 {
public:
  explicit KXHTML_iframe2(const std::string &src = std::string(),
                          const std::string &width = std::string(),
                          const std::string &height = std::string(),
                          const std::string &text = std::string());
  ~KXHTML_iframe2() override;

  KXXMLStringKXAttribute &src() { return src_; }
  KXXMLStringKXAttribute &width() { return width_; }
  KXXMLStringKXAttribute &height() { return height_; }

private:
  KXXMLStringKXAttribute src_;
  KXXMLStringKXAttribute width_;
  KXXMLStringKXAttribute height_;
};
