// The auth file, credential checks and the login rate limit (auth.h states
// the rules).
#include "web/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qiv::web {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSaltBytes = 16;
constexpr size_t kTokenBytes = 32;
constexpr size_t kMaxAuthFile = 1 << 20;
constexpr uint64_t kScryptMaxMem = 1ull << 30;

std::vector<uint8_t> sha256(const std::string& s) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}

std::string hex(const std::vector<uint8_t>& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool unhex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = s[i + k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool smallNumber(const std::string& s, uint32_t min, uint32_t max, uint32_t* out) {
  if (s.empty() || s.size() > 3) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    const size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

// A name as the log shows it: printable ASCII, at most 32 characters.
std::string printable(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (out.size() >= 32) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return out;
}

bool readWhole(const std::string& path, std::string* out, std::string* why) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *why = "can't read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  if (out->size() > kMaxAuthFile) {
    *why = path + " is larger than 1 MiB";
    return false;
  }
  return true;
}

}  // namespace

bool validAuthName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::string base64Encode(const uint8_t* data, size_t len) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < len) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < len) v |= data[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < len ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < len ? kB64[v & 63] : '=';
  }
  return out;
}

bool base64Decode(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 4) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int d;
      if (c >= 'A' && c <= 'Z') d = c - 'A';
      else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
      else if (c >= '0' && c <= '9') d = c - '0' + 52;
      else if (c == '+') d = 62;
      else if (c == '/') d = 63;
      else if (c == '=' && i + 4 == text.size() && k >= 2) d = -1;
      else return false;
      if (d < 0) {
        ++pad;
        d = 0;
      } else if (pad) {
        return false;  // data after padding
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out->push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out->push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool scryptKey(const std::string& password, const std::vector<uint8_t>& salt, const ScryptParams& p,
               std::vector<uint8_t>* key) {
  key->assign(kKeyBytes, 0);
  return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), uint64_t{1} << p.log2N, p.r,
                        p.p, kScryptMaxMem, key->data(), key->size()) == 1;
}

bool parseAuthLine(const std::string& line, AuthEntry* out, std::string* why) {
  const std::vector<std::string> w = split(line, ' ');
  if (w.size() != 3 || (w[0] != "user" && w[0] != "token")) {
    *why = "want \"user NAME scrypt:...\" or \"token NAME sha256:...\"";
    return false;
  }
  if (!validAuthName(w[1])) {
    *why = "a name is 1 to 32 of A-Z a-z 0-9 . _ -";
    return false;
  }
  AuthEntry e;
  e.name = w[1];
  if (w[0] == "token") {
    e.token = true;
    if (w[2].compare(0, 7, "sha256:") != 0 || !unhex(w[2].substr(7), &e.hash) || e.hash.size() != 32) {
      *why = "a token's hash is sha256: and 64 lower-case hex digits";
      return false;
    }
  } else {
    const std::vector<std::string> f = split(w[2], ':');
    if (f.size() != 6 || f[0] != "scrypt" || !smallNumber(f[1], 10, 22, &e.params.log2N) ||
        !smallNumber(f[2], 1, 32, &e.params.r) || !smallNumber(f[3], 1, 16, &e.params.p) ||
        !base64Decode(f[4], &e.salt) || e.salt.size() < 8 || !base64Decode(f[5], &e.hash) ||
        e.hash.size() != kKeyBytes) {
      *why = "a user's hash is scrypt:LOG2N:R:P:SALT:HASH (LOG2N 10-22, R 1-32, P 1-16, base64 salt of 8+ bytes, "
             "base64 hash of 32 bytes)";
      return false;
    }
  }
  *out = std::move(e);
  return true;
}

std::string authLine(const AuthEntry& e) {
  if (e.token) return "token " + e.name + " sha256:" + hex(e.hash);
  return "user " + e.name + " scrypt:" + std::to_string(e.params.log2N) + ":" + std::to_string(e.params.r) + ":" +
         std::to_string(e.params.p) + ":" + base64Encode(e.salt.data(), e.salt.size()) + ":" +
         base64Encode(e.hash.data(), e.hash.size());
}

namespace {

// Parses a whole file's text into entries; false with *why naming the line.
bool parseAuthText(const std::string& path, const std::string& text, std::vector<AuthEntry>* out, std::string* why) {
  out->clear();
  int n = 0;
  for (std::string line : split(text, '\n')) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    AuthEntry e;
    std::string lineWhy;
    if (!parseAuthLine(line.substr(first), &e, &lineWhy)) {
      *why = path + ": line " + std::to_string(n) + ": " + lineWhy;
      return false;
    }
    out->push_back(std::move(e));
  }
  return true;
}

}  // namespace

bool AuthFile::load(const std::string& path, std::string* why) {
  struct stat sb;
  if (lstat(path.c_str(), &sb) != 0) {
    *why = "can't read the auth file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(sb.st_mode)) {
    *why = "the auth file " + path + " is not a regular file";
    return false;
  }
  if (sb.st_uid != geteuid() || (sb.st_mode & 077) != 0) {
    *why = "the auth file " + path + " must belong to this user and be readable by nobody else (chmod 600 " + path +
           ")";
    return false;
  }
  std::string text;
  if (!readWhole(path, &text, why)) return false;
  if (!parseAuthText(path, text, &entries_, why)) return false;
  if (entries_.empty()) {
    *why = "the auth file " + path + " holds no user and no token (qivweb --add-user NAME --auth " + path + ")";
    return false;
  }
  return true;
}

AuthResult AuthFile::check(const std::string& authorization, uint64_t nowMs, std::string* who) {
  who->clear();
  if (authorization.empty()) return AuthResult::Missing;
  const std::string digest = hex(sha256(authorization));
  auto seen = remembered_.find(digest);
  if (seen != remembered_.end()) {
    if (seen->second > nowMs) return AuthResult::Ok;
    remembered_.erase(seen);
  }
  bool ok = false;
  if (authorization.compare(0, 6, "Basic ") == 0) {
    std::vector<uint8_t> raw;
    if (!base64Decode(authorization.substr(6), &raw)) return AuthResult::Malformed;
    const std::string pair(raw.begin(), raw.end());
    const size_t colon = pair.find(':');
    if (colon == std::string::npos) return AuthResult::Malformed;
    const std::string user = pair.substr(0, colon), password = pair.substr(colon + 1);
    *who = "user " + printable(user);
    const AuthEntry* entry = nullptr;
    for (const AuthEntry& e : entries_)
      if (!e.token && e.name == user) entry = &e;
    // An unknown user costs the same scrypt as a known one.
    static const AuthEntry kDummy = [] {
      AuthEntry d;
      d.salt.assign(kSaltBytes, 0);
      d.hash.assign(kKeyBytes, 0);
      return d;
    }();
    const AuthEntry& e = entry ? *entry : kDummy;
    std::vector<uint8_t> key;
    ok = scryptKey(password, e.salt, e.params, &key) && key.size() == e.hash.size() &&
         CRYPTO_memcmp(key.data(), e.hash.data(), key.size()) == 0 && entry != nullptr;
    OPENSSL_cleanse(key.data(), key.size());
  } else if (authorization.compare(0, 7, "Bearer ") == 0) {
    const std::vector<uint8_t> h = sha256(authorization.substr(7));
    *who = "a bearer token";
    for (const AuthEntry& e : entries_) {
      if (!e.token) continue;
      if (CRYPTO_memcmp(h.data(), e.hash.data(), h.size()) == 0) {
        ok = true;
        *who = "token " + e.name;
      }
    }
  } else {
    return AuthResult::Malformed;
  }
  if (!ok) return AuthResult::Refused;
  if (remembered_.size() >= kRememberMax) remembered_.erase(remembered_.begin());
  remembered_[digest] = nowMs + kRememberMs;
  return AuthResult::Ok;
}

namespace {

// Writes the entries to path through a new file renamed over it.
bool writeAuthFile(const std::string& path, const std::vector<AuthEntry>& entries, const std::string& head,
                   std::string* why) {
  const std::string tmp = path + ".new";
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "can't write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  std::string text = head;
  for (const AuthEntry& e : entries) text += authLine(e) + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    *why = "can't write " + path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool addEntry(const std::string& path, AuthEntry e, std::string* why) {
  std::vector<AuthEntry> entries;
  struct stat sb;
  if (lstat(path.c_str(), &sb) == 0) {
    AuthFile probe;
    std::string text;
    if (!S_ISREG(sb.st_mode) || sb.st_uid != geteuid()) {
      *why = path + " is not a regular file of this user";
      return false;
    }
    if (!readWhole(path, &text, why) || !parseAuthText(path, text, &entries, why)) return false;
  } else if (errno != ENOENT) {
    *why = "can't read " + path + ": " + std::strerror(errno);
    return false;
  }
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const AuthEntry& x) { return x.token == e.token && x.name == e.name; }),
                entries.end());
  entries.push_back(std::move(e));
  return writeAuthFile(path, entries, "# qivweb auth file: made by qivweb --add-user and --add-token\n", why);
}

}  // namespace

bool addUser(const std::string& path, const std::string& name, const std::string& password, std::string* why) {
  if (!validAuthName(name)) {
    *why = "a user name is 1 to 32 of A-Z a-z 0-9 . _ -";
    return false;
  }
  if (password.size() < 8 || password.size() > 1024) {
    *why = "a password has 8 to 1024 characters";
    return false;
  }
  AuthEntry e;
  e.name = name;
  e.salt.resize(kSaltBytes);
  if (RAND_bytes(e.salt.data(), static_cast<int>(e.salt.size())) != 1 || !scryptKey(password, e.salt, e.params, &e.hash)) {
    *why = "OpenSSL could not make the salt or the hash";
    return false;
  }
  return addEntry(path, std::move(e), why);
}

bool addToken(const std::string& path, const std::string& name, std::string* token, std::string* why) {
  if (!validAuthName(name)) {
    *why = "a token name is 1 to 32 of A-Z a-z 0-9 . _ -";
    return false;
  }
  std::vector<uint8_t> raw(kTokenBytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    *why = "OpenSSL could not make a random token";
    return false;
  }
  std::string t = "qivweb_" + base64Encode(raw.data(), raw.size());
  for (char& c : t) {  // base64url, without padding: safe in a header and a file
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  t.erase(std::remove(t.begin(), t.end(), '='), t.end());
  AuthEntry e;
  e.token = true;
  e.name = name;
  e.hash = sha256(t);
  if (!addEntry(path, std::move(e), why)) return false;
  *token = t;
  return true;
}

// ---- LoginLimiter -------------------------------------------------------

bool LoginLimiter::blocked(const std::string& address, uint64_t nowMs) const {
  size_t recent = 0;
  for (uint64_t t : global_) recent += t + kWindowMs > nowMs;
  if (recent >= static_cast<size_t>(kGlobalFailures)) return true;
  auto it = entries_.find(address);
  return it != entries_.end() && it->second.blockedUntil > nowMs;
}

int LoginLimiter::failed(const std::string& address, uint64_t nowMs) {
  global_.push_back(nowMs);
  global_.erase(std::remove_if(global_.begin(), global_.end(), [&](uint64_t t) { return t + kWindowMs <= nowMs; }),
                global_.end());
  if (global_.size() > static_cast<size_t>(kGlobalFailures)) global_.erase(global_.begin());
  if (entries_.find(address) == entries_.end() && entries_.size() >= kMaxAddresses) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    entries_.erase(oldest);
  }
  Entry& e = entries_[address];
  e.last = nowMs;
  e.failures.push_back(nowMs);
  e.failures.erase(std::remove_if(e.failures.begin(), e.failures.end(), [&](uint64_t t) { return t + kWindowMs <= nowMs; }),
                   e.failures.end());
  if (e.failures.size() > static_cast<size_t>(kMaxFailures)) e.failures.erase(e.failures.begin());
  if (static_cast<int>(e.failures.size()) >= kMaxFailures) e.blockedUntil = nowMs + kBlockMs;
  return static_cast<int>(e.failures.size());
}

}  // namespace qiv::web
