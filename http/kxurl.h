// KXURL: the URL value, the protocol codes and the process-wide scheme table.
#pragma once

#include <map>
#include <string>

// Protocol codes shared by endpoints, servers, messages and URLs.
constexpr int kProtocolNone = 0;
constexpr int kProtocolHTTP = 3;
constexpr int kProtocolHTTPS = 4;
constexpr int kProtocolFile = 5;
constexpr int kProtocolVORKA = 6;
constexpr int kProtocolVORKAS = 7;
constexpr int kProtocolSocket = 9;

// A URL split into its parts. A plain value without a lock.
class KXURL {
public:
  // Eight empty texts, protocol 0, tag 1.
  KXURL() = default;
  // Parses the text; throws KXException as parse does.
  KXURL(const std::string &text, int tag = 1);

  // Fills the parts from the text. Throws KXException with "missing URL scheme", "wrong URL
  // scheme", "wrong URL scheme, user not defined", "wrong URL scheme, wrong port number", "wrong
  // URL scheme, missing host" or "not supported URL scheme". Schemes with a host part (http, https,
  // ftp, vorka, vorkas, socket) take a user part only from the authority (before the first "/",
  // "?" or "#"); the port defaults to the scheme's; an empty path becomes "/"; an empty host is
  // refused with or without a port. Schemes other than those and "file" fill only the scheme.
  void parse(const std::string &text);

  // A URL made from a reference found in a document: a reference holding "://" as it is, an empty
  // one the default value, one beginning with "/" appended to origin, any other appended to origin
  // +
  // "/" + baseDirectory + "/" (or origin + "/" when baseDirectory is empty). Throws as parse does.
  static KXURL resolve(const std::string &reference, const std::string &origin,
                       const std::string &baseDirectory);

  // scheme + "://" + host + ":" + port + path (user, password, query and fragment are left out).
  std::string toString() const;

  // The scheme text of a protocol code, "none" for a code the table lacks.
  static std::string schemeForProtocol(int protocolCode);
  // The scheme table: protocol code to scheme text (3 http, 4 https, 5 file, 6 vorka, 7 vorkas,
  // 9 socket), built before main and only read afterwards.
  static const std::map<int, std::string> &schemeTable();

  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
  int protocolId = kProtocolNone;
  int tag = 1;
};
