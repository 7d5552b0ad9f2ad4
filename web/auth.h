// Who may see qivweb's page and metrics: the auth file, checking a request's
// credentials against it, and the rate limit on failed logins.
//
// The auth file holds one entry per line ('#' starts a comment):
//   user NAME scrypt:LOG2N:R:P:SALT:HASH   a person, by HTTP Basic auth; SALT
//                                          and HASH in base64, HASH the scrypt
//                                          key (32 bytes) of the password
//   token NAME sha256:HEX                  a program (Prometheus), by
//                                          "Authorization: Bearer TOKEN"; HEX
//                                          the SHA-256 of the token
// NAME is 1 to 32 of [A-Za-z0-9._-]. The file must be a regular file of the
// user running qivweb that nobody else may read or write. qivweb --add-user
// and --add-token write it (a new file, then renamed over the old one); no
// password or token is ever stored, shown or logged, a token is shown once
// when it is made.
// Invariants: a credential is compared in constant time; an unknown user
// costs the same scrypt as a known one; credentials that passed are
// remembered (by their SHA-256 only) for kRememberMs so a page's requests and
// a scrape every second cost no scrypt each.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qiv::web {

struct ScryptParams {
  uint32_t log2N = 15;  // N = 32768: 32 MiB with r = 8
  uint32_t r = 8;
  uint32_t p = 3;
};

struct AuthEntry {
  bool token = false;
  std::string name;
  ScryptParams params;           // users
  std::vector<uint8_t> salt;     // users
  std::vector<uint8_t> hash;     // users: the scrypt key; tokens: SHA-256 of the token
};

bool validAuthName(const std::string& name);

// Base64 (RFC 4648, with padding), strict: false for anything else.
std::string base64Encode(const uint8_t* data, size_t len);
bool base64Decode(const std::string& text, std::vector<uint8_t>* out);

// scrypt of a password with the salt and parameters; false when OpenSSL
// refuses them.
bool scryptKey(const std::string& password, const std::vector<uint8_t>& salt, const ScryptParams& p,
               std::vector<uint8_t>* key);

// One line of the file as an entry; false with *why.
bool parseAuthLine(const std::string& line, AuthEntry* out, std::string* why);
std::string authLine(const AuthEntry& e);

enum class AuthResult {
  Ok,
  Missing,    // no Authorization header
  Malformed,  // not "Basic B64(user:password)" or "Bearer TOKEN"
  Refused,    // unknown user, wrong password, unknown token
};

class AuthFile {
 public:
  static constexpr uint64_t kRememberMs = 10 * 60 * 1000;
  static constexpr size_t kRememberMax = 64;

  // Reads and checks the file (owner, mode, every line). False with *why.
  bool load(const std::string& path, std::string* why);
  size_t entries() const { return entries_.size(); }
  // Checks an Authorization header's value. *who gets the user or token
  // name the request claimed (printable, for the log; "" when none).
  AuthResult check(const std::string& authorization, uint64_t nowMs, std::string* who);

 private:
  std::vector<AuthEntry> entries_;
  std::map<std::string, uint64_t> remembered_;  // SHA-256 of a header that passed -> until
};

// Adds or replaces a user (password from the caller) or a token (made here,
// returned in *token) in the auth file, creating it with mode 0600 when
// missing. False with *why.
bool addUser(const std::string& path, const std::string& name, const std::string& password, std::string* why);
bool addToken(const std::string& path, const std::string& name, std::string* token, std::string* why);

// Failed logins per client address: after kMaxFailures within kWindowMs an
// address is refused without a check for kBlockMs; beyond kGlobalFailures
// failures within kWindowMs from all addresses together, every check that
// is not remembered waits too (a flood from many addresses). At most
// kMaxAddresses are tracked; the oldest goes first.
class LoginLimiter {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr uint64_t kWindowMs = 60 * 1000;
  static constexpr uint64_t kBlockMs = 60 * 1000;
  static constexpr int kGlobalFailures = 50;
  static constexpr size_t kMaxAddresses = 1024;

  bool blocked(const std::string& address, uint64_t nowMs) const;
  // Counts a failure; returns the address's failures within the window.
  int failed(const std::string& address, uint64_t nowMs);

 private:
  struct Entry {
    std::vector<uint64_t> failures;  // times within the window, oldest first
    uint64_t blockedUntil = 0;
    uint64_t last = 0;
  };
  std::map<std::string, Entry> entries_;
  std::vector<uint64_t> global_;  // every failure's time within the window
};

}  // namespace qiv::web
