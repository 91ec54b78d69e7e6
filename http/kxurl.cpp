// KXURL: parsing, resolving and printing URLs; the scheme table.
#include "http/kxurl.h"

#include <set>

#include "core/kxexception.h"
#include "core/kxtext.h"

namespace {

// Every KXException thrown by parse carries this text as its source, next to the line number.
const char *const kSource = "src";

// As a local static the set is built on first use, so a KXURL parsed during another file's static
// initialisation finds it ready.
const std::set<std::string> &schemesWithHost() {
  static const std::set<std::string> schemes = {"http",  "https",  "ftp",
                                                "vorka", "vorkas", "socket"};
  return schemes;
}

const std::set<std::string> &unsupportedSchemes() {
  static const std::set<std::string> schemes = {"mailto", "news", "nntp", "telnet"};
  return schemes;
}

std::string defaultPort(const std::string &scheme) {
  if (scheme == "https" || scheme == "vorkas")
    return "443";
  if (scheme == "ftp")
    return "23";
  return "80"; // http, vorka, socket
}

// Splits "query#fragment" into its two parts.
void splitQuery(const std::string &rest, std::string &query, std::string &fragment) {
  // Only the first "#" counts: "a=1#x#y" gives the query "a=1" and the fragment "x#y".
  const std::size_t hash = rest.find('#');
  if (hash == std::string::npos) {
    query = rest;
    return;
  }
  query = rest.substr(0, hash);
  fragment = rest.substr(hash + 1);
}

// Callers pass __LINE__, so the exception tells which check failed. It never returns, so the code
// after a call can rely on the check having held.
[[noreturn]] void fail(const char *message, int line) { throw KXException(message, line, kSource); }

} // namespace

// Built by static initialisation so that it exists before main.
static const std::map<int, std::string> &gSchemeTable = KXURL::schemeTable();

const std::map<int, std::string> &KXURL::schemeTable() {
  static const std::map<int, std::string> table = {
      {kProtocolHTTP, "http"},   {kProtocolHTTPS, "https"},   {kProtocolFile, "file"},
      {kProtocolVORKA, "vorka"}, {kProtocolVORKAS, "vorkas"}, {kProtocolSocket, "socket"}};
  return table;
}

KXURL::KXURL(const std::string &text, int tagValue) : tag(tagValue) { parse(text); }

void KXURL::parse(const std::string &text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos)
    fail("missing URL scheme", __LINE__);
  scheme = text.substr(0, colon);

  if (unsupportedSchemes().count(scheme) != 0)
    fail("not supported URL scheme", __LINE__);

  const bool hasHostPart = schemesWithHost().count(scheme) != 0;
  if (hasHostPart || scheme == "file") {
    // compare stops at the end of the text, so "http:" and "http:/" fail here as well. Past this
    // check colon + 3 is at most the text's length, which the searches and substr calls below
    // depend on.
    if (text.compare(colon + 1, 2, "//") != 0)
      fail("wrong URL scheme", __LINE__);
  }

  if (hasHostPart) {
    std::size_t authorityStart = colon + 3;
    // The authority ends at the first "/", "?" or "#"; only an "@" inside it ends a user part, so
    // "http://good/x@evil/" names the host "good". The last "@" of the authority ends the user
    // part: a host never holds one, so the printed URL names the same host.
    std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
      authorityEnd = text.size();
    const std::size_t at =
        authorityEnd > authorityStart ? text.rfind('@', authorityEnd - 1) : std::string::npos;
    if (at != std::string::npos && at >= authorityStart) {
      const std::string userText = text.substr(authorityStart, at - authorityStart);
      // The first colon ends the user name, so a password may hold colons itself: "ann:a:b" gives
      // the user "ann" and the password "a:b".
      const std::size_t userColon = userText.find(':');
      if (userColon == std::string::npos) {
        user = userText;
      } else {
        user = userText.substr(0, userColon);
        password = userText.substr(userColon + 1);
      }
      if (user.empty())
        fail("wrong URL scheme, user not defined", __LINE__);
      authorityStart = at + 1;
    }

    const std::string hostPart = text.substr(authorityStart, authorityEnd - authorityStart);
    const std::size_t portColon = hostPart.find(':');
    if (portColon != std::string::npos) {
      port = hostPart.substr(portColon + 1);
      host = hostPart.substr(0, portColon);
      if (!IsDecimalText(port))
        fail("wrong URL scheme, wrong port number", __LINE__);
    } else {
      host = hostPart;
      port = defaultPort(scheme);
    }
    // Without a host the URL would print as a text that no longer parses ("http://:80/x").
    if (host.empty())
      fail("wrong URL scheme, missing host", __LINE__);

    if (authorityEnd < text.size()) {
      const std::size_t question = text.find('?', authorityEnd);
      const std::size_t hash = text.find('#', authorityEnd);
      if (question != std::string::npos) {
        path = text.substr(authorityEnd, question - authorityEnd);
        splitQuery(text.substr(question + 1), query, fragment);
      } else if (hash != std::string::npos) {
        path = text.substr(authorityEnd, hash - authorityEnd);
        fragment = text.substr(hash + 1);
      } else {
        path = text.substr(authorityEnd);
      }
    }
    if (path.empty())
      path = "/";
  } else if (scheme == "file") {
    const std::size_t pathStart = colon + 3;
    const std::size_t end = text.find_first_of("?#", pathStart);
    if (end == std::string::npos) {
      path = text.substr(pathStart);
    } else {
      path = text.substr(pathStart, end - pathStart);
      if (text[end] == '?')
        splitQuery(text.substr(end + 1), query, fragment);
      else
        fragment = text.substr(end + 1);
    }
  }

  // The table is keyed by code, so the scheme is looked up by its value. "ftp" passes the checks
  // above but has no entry, so a fresh URL keeps kProtocolNone for it.
  for (const auto &entry : schemeTable()) {
    if (entry.second == scheme) {
      protocolId = entry.first;
      break;
    }
  }
}

KXURL KXURL::resolve(const std::string &reference, const std::string &origin,
                     const std::string &baseDirectory) {
  if (reference.find("://") != std::string::npos)
    return KXURL(reference);
  if (reference.empty())
    return KXURL();
  if (reference[0] == '/')
    return KXURL(origin + reference);
  if (!baseDirectory.empty())
    return KXURL(origin + "/" + baseDirectory + "/" + reference);
  return KXURL(origin + "/" + reference);
}

std::string KXURL::toString() const { return scheme + "://" + host + ":" + port + path; }

// The fallback differs from that of KXXHeader::protocolName, which says "unknown" and has no text
// for kProtocolFile either, so the two cannot replace each other.
std::string KXURL::schemeForProtocol(int protocolCode) {
  const auto found = schemeTable().find(protocolCode);
  return found == schemeTable().end() ? std::string("none") : found->second;
}
