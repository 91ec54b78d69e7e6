// Token readers of the markup reader: markup tokens (blanks, text, doctype, processing
// instruction, comment, tag) and style-sheet tokens (blanks, braces, comments, media queries,
// rules, declarations).
#pragma once

#include <memory>
#include <string>
#include <typeinfo>

class KXDTDElementReader;
class KXDTDReadCursor;

// One attribute as written in a tag. noValue marks an attribute written without "=" and value.
struct KXDTDTagAttribute {
  KXDTDTagAttribute(std::string attributeName, std::string attributeValue, bool withoutValue);

  std::string name;
  std::string value;
  bool noValue;
};

// Base of every token reader. A document type keeps one instance per token name as the
// prototype for the next token of that kind; read() recognises one token at the reader's
// current place and leaves its text in text(). A failed read leaves the input as it was.
class KXDTDElementRead {
public:
  explicit KXDTDElementRead(std::string tokenName);
  // Moving writes "move KXDTDElement" to standard output; the reader itself never moves.
  KXDTDElementRead(KXDTDElementRead &&other);
  KXDTDElementRead(const KXDTDElementRead &) = delete;
  KXDTDElementRead &operator=(const KXDTDElementRead &) = delete;
  virtual ~KXDTDElementRead();

  // This reader when it recognised a token (the token consumed), else null (nothing consumed).
  // May throw KXException for a tag that starts well but cannot end ("incomplete tag '...'").
  virtual KXDTDElementRead *read(KXDTDElementReader &reader) = 0;
  // A fresh instance of the same class: token name set, selfClosed false, text empty.
  virtual std::unique_ptr<KXDTDElementRead> clone() const = 0;
  // The token closes the current element instead of making a new one.
  virtual bool isCloser() const;
  // The attributes of the last tag read apply to the element made from this token.
  virtual bool takesAttributes() const;
  // This token may close an element of that name.
  virtual bool closes(const std::string &elementName) const;

  const std::string &tokenName() const { return tokenName_; }
  bool selfClosed() const { return selfClosed_; }
  void setSelfClosed(bool selfClosed) { selfClosed_ = selfClosed; }
  const std::string &text() const { return text_; }
  // Makes this reader what a fresh instance of its class is, in place, when its class is one of
  // this file's (the parse loop then needs no clone); false, and nothing changed, otherwise.
  bool renew();

protected:
  std::string tokenName_;
  bool selfClosed_ = false;
  std::string text_;
  // The class of this file that made the instance.
  const std::type_info *ownClass_ = nullptr;
};

// "xmlwhitespace": a run of space, TAB, line feed and carriage return.
class KXDTDElementRead_WhitespaceText : public KXDTDElementRead {
public:
  KXDTDElementRead_WhitespaceText();
  // Writes "move KXDTDElementRead_WhitespaceText" after the base's line.
  KXDTDElementRead_WhitespaceText(KXDTDElementRead_WhitespaceText &&other);
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
};

// "xmltext": a word of text, up to "<", a blank or the end of the input.
class KXDTDElementRead_Text : public KXDTDElementRead {
public:
  KXDTDElementRead_Text();
  // Writes "move KXDTDElementRead_Text" after the base's line.
  KXDTDElementRead_Text(KXDTDElementRead_Text &&other);
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
};

// "htmldoctype": "<!DOCTYPE " (exact case, with its blank) up to ">"; the text is what stands
// between the keyword and the ">".
class KXDTDElementRead_Doctype : public KXDTDElementRead {
public:
  KXDTDElementRead_Doctype();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
  // True when the text collected so far is shorter than the keyword and the keyword's next
  // character equals the given one.
  virtual bool matchKeywordChar(const int &character) const;

private:
  std::string keyword_ = "<!DOCTYPE ";
};

// "xmlprocinst": "<?" ... "?>"; the text is what stands between them.
class KXDTDElementRead_ProcInst : public KXDTDElementRead {
public:
  KXDTDElementRead_ProcInst();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
};

// "xmlcomment": "<!--" ... "-->"; the text is what stands between them.
class KXDTDElementRead_Comment : public KXDTDElementRead {
public:
  KXDTDElementRead_Comment();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
};

// "xmlelement": a start tag with its attributes (text = the tag name) or an end tag (text =
// "/" and the name). The attributes go to the reader's attribute list, in source order.
class KXDTDElementRead_Element : public KXDTDElementRead {
public:
  KXDTDElementRead_Element();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
  bool isCloser() const override;
  bool takesAttributes() const override;
  bool closes(const std::string &elementName) const override;

  // Helpers on the open cursor; each leaves its result in the cursor's token.
  // The tag name, with "/" for an end tag. Throws "incomplete tag '<name>'" when the name is
  // followed by the end of the input or by a character that cannot follow it.
  bool readTagName(KXDTDReadCursor &cursor);
  bool skipBlanks(KXDTDReadCursor &cursor);
  // ">" or "/>" (which sets selfClosed).
  bool readTagEnd(KXDTDReadCursor &cursor);
  bool readAttributeName(KXDTDReadCursor &cursor);
  // "=" and a quoted value; the token is the value as written, without the quotes.
  bool readAttributeValue(KXDTDReadCursor &cursor);
};

// "css_a_whitespace": a run of space, TAB, line feed and carriage return.
class KXDTDElementRead_WhitespaceCSS : public KXDTDElementRead {
public:
  KXDTDElementRead_WhitespaceCSS();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
};

// "css_aa_whitespace": the "<!--" that may open a style sheet.
class KXDTDElementRead_WhitespaceCSSHTMLComment : public KXDTDElementRead {
public:
  KXDTDElementRead_WhitespaceCSSHTMLComment();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
};

// "css_aaa_whitespace": the "-->" that may close a style sheet; always a closer.
class KXDTDElementRead_WhitespaceCSSHTMLCommentCloser : public KXDTDElementRead {
public:
  KXDTDElementRead_WhitespaceCSSHTMLCommentCloser();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
  bool isCloser() const override;
};

// "css_b_closer": "}", closing a rule or a media query.
class KXDTDElementRead_CloserCSS : public KXDTDElementRead {
public:
  KXDTDElementRead_CloserCSS();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
  bool isCloser() const override;
};

// "css_c_comment": "/*" ... "*/"; the text is the whole comment with its delimiters.
class KXDTDElementRead_CommentCSS : public KXDTDElementRead {
public:
  KXDTDElementRead_CommentCSS();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
};

// "css_d_mediaquery": "@" up to "{" (taken, not kept); trailing blanks stay in the text.
class KXDTDElementRead_MediaQueryCSS : public KXDTDElementRead {
public:
  KXDTDElementRead_MediaQueryCSS();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
};

// "css_e_rule": a selector (starting with a letter, "#", "*", "." or "_") up to "{" (taken,
// not kept); trailing blanks stay in the text.
class KXDTDElementRead_RuleCSS : public KXDTDElementRead {
public:
  KXDTDElementRead_RuleCSS();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
};

// "css_f_property": a declaration (starting with a letter or "_") up to and with ";", or up to
// a "}" (not taken), in which case trailing blanks are given back.
class KXDTDElementRead_PropertyCSS : public KXDTDElementRead {
public:
  KXDTDElementRead_PropertyCSS();
  KXDTDElementRead *read(KXDTDElementReader &reader) override;
  std::unique_ptr<KXDTDElementRead> clone() const override;
};
