// Tests of KXURL: parts, default ports, protocol codes, errors, printing and resolving.
#include "http/kxurl.h"

#include <gtest/gtest.h>

#include "core/kxexception.h"

namespace {

struct UrlCase {
  std::string text;
  std::string scheme, user, password, host, port, path, query, fragment;
  int protocolId;
};

void expectParts(const KXURL &url, const UrlCase &expected) {
  EXPECT_EQ(url.scheme, expected.scheme);
  EXPECT_EQ(url.user, expected.user);
  EXPECT_EQ(url.password, expected.password);
  EXPECT_EQ(url.host, expected.host);
  EXPECT_EQ(url.port, expected.port);
  EXPECT_EQ(url.path, expected.path);
  EXPECT_EQ(url.query, expected.query);
  EXPECT_EQ(url.fragment, expected.fragment);
  EXPECT_EQ(url.protocolId, expected.protocolId);
}

std::string errorOf(const std::string &text) {
  try {
    KXURL url(text);
  } catch (const KXException &error) {
    return error.what();
  }
  return "";
}

} // namespace

TEST(KXURLTest, ParsesEveryPart) {
  const UrlCase cases[] = {
      {"http://example.org", "http", "", "", "example.org", "80", "/", "", "", 3},
      {"https://me:secret@host:8443/a/b?x=1&y=2#top", "https", "me", "secret", "host", "8443",
       "/a/b", "x=1&y=2", "top", 4},
      {"http://h/p#frag", "http", "", "", "h", "80", "/p", "", "frag", 3},
      {"http://h?q", "http", "", "", "h", "80", "/", "q", "", 3},
      {"ftp://files", "ftp", "", "", "files", "23", "/", "", "", 0},
      {"vorka://v/x", "vorka", "", "", "v", "80", "/x", "", "", 6},
      {"vorkas://v", "vorkas", "", "", "v", "443", "/", "", "", 7},
      {"socket://s:9", "socket", "", "", "s", "9", "/", "", "", 9},
      // A "#" before the "?" stays in the path.
      {"http://h/a#b?c", "http", "", "", "h", "80", "/a#b", "c", "", 3},
      {"http://u@h/", "http", "u", "", "h", "80", "/", "", "", 3},
      // The last "@" of the authority ends the user part; a host holds none.
      {"http://a@b:c@h:1/", "http", "a@b", "c", "h", "1", "/", "", "", 3},
      // An "@" after the authority is part of the path, not the end of a user part.
      {"http://good/x@evil/", "http", "", "", "good", "80", "/x@evil/", "", "", 3},
      {"http://good?next=a@evil", "http", "", "", "good", "80", "/", "next=a@evil", "", 3},
      {"file:///etc/hosts?v#f", "file", "", "", "", "", "/etc/hosts", "v", "f", 5},
      {"file://rel#f", "file", "", "", "", "", "rel", "", "f", 5},
      {"gopher:whatever", "gopher", "", "", "", "", "", "", "", 0},
  };
  for (const UrlCase &testCase : cases) {
    SCOPED_TRACE(testCase.text);
    expectParts(KXURL(testCase.text), testCase);
  }
}

TEST(KXURLTest, RefusesMalformedUrlsWithTheirTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"no scheme here", "missing URL scheme"},
      {"http:/h", "wrong URL scheme"},
      {"file:/x", "wrong URL scheme"},
      {"http://:pw@h/", "wrong URL scheme, user not defined"},
      {"http://h:/", "wrong URL scheme, wrong port number"},
      {"http://h:8x/", "wrong URL scheme, wrong port number"},
      {"http://:80/", "wrong URL scheme, missing host"},
      {"http:///only/path", "wrong URL scheme, missing host"},
      {"https://", "wrong URL scheme, missing host"},
      {"http://u@/x", "wrong URL scheme, missing host"},
      {"socket://?q", "wrong URL scheme, missing host"},
      {"mailto:me@example.org", "not supported URL scheme"},
      {"news:comp.lang", "not supported URL scheme"},
      {"nntp:x", "not supported URL scheme"},
      {"telnet://h", "not supported URL scheme"},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.first);
    EXPECT_EQ(errorOf(testCase.first), testCase.second);
  }
}

TEST(KXURLTest, DefaultValueAndTag) {
  const KXURL empty;
  EXPECT_EQ(empty.scheme + empty.host + empty.port + empty.path, "");
  EXPECT_EQ(empty.protocolId, 0);
  EXPECT_EQ(empty.tag, 1);
  const KXURL tagged("http://h", 2);
  EXPECT_EQ(tagged.tag, 2);
  const KXURL copy = tagged;
  EXPECT_EQ(copy.tag, 2);
  EXPECT_EQ(copy.host, "h");
}

TEST(KXURLTest, ToStringWritesSchemeHostPortAndPathOnly) {
  EXPECT_EQ(KXURL("https://me:pw@host:81/p/q?x=1#f").toString(), "https://host:81/p/q");
  EXPECT_EQ(KXURL("http://h").toString(), "http://h:80/");
}

TEST(KXURLTest, EveryAcceptedUrlPrintsToATextItAcceptsAgain) {
  for (const std::string text : {"http://h", "https://me:pw@host:81/p/q?x=1#f", "http://a@b@c/",
                                 "vorka://v?x", "socket://s:9#f", "http://h:0/%zz", "ftp://f"}) {
    SCOPED_TRACE(text);
    const KXURL url(text);
    KXURL again;
    ASSERT_NO_THROW(again.parse(url.toString()));
    EXPECT_EQ(again.host, url.host);
    EXPECT_EQ(again.port, url.port);
  }
}

TEST(KXURLTest, ResolvesReferencesAgainstOriginAndBaseDirectory) {
  EXPECT_EQ(KXURL::resolve("img/a.png", "http://h:8000", "docs").toString(),
            "http://h:8000/docs/img/a.png");
  EXPECT_EQ(KXURL::resolve("a.png", "http://h", "").toString(), "http://h:80/a.png");
  EXPECT_EQ(KXURL::resolve("/top.png", "http://h", "docs").toString(), "http://h:80/top.png");
  EXPECT_EQ(KXURL::resolve("https://other/x", "http://h", "docs").toString(),
            "https://other:443/x");
  EXPECT_EQ(KXURL::resolve("", "http://h", "docs").scheme, "");
  EXPECT_THROW(KXURL::resolve("x", "nothing", ""), KXException);
}

TEST(KXURLTest, SchemeTableMapsProtocolCodes) {
  const std::pair<int, std::string> cases[] = {{3, "http"},  {4, "https"},  {5, "file"},
                                               {6, "vorka"}, {7, "vorkas"}, {9, "socket"},
                                               {2, "none"},  {0, "none"}};
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.first);
    EXPECT_EQ(KXURL::schemeForProtocol(testCase.first), testCase.second);
  }
}
