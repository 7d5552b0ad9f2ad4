// The DDS side of the bridge and its remote clients (dds_link.h). A secure
// participant is made only from a complete security folder whose private
// key only its owner may read; an unsecured one only when asked for. Every
// writer and reader has a publisher or subscriber of its own, in its one
// partition, so deleteEndpoint can let go of both.
#include "bridge/dds_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/log_limit.h"
#include "bridge/platform.h"
#include "port/port.h"

namespace qiv::bridge {
namespace {

// Batches of one stream kept for readers that are behind: samples beyond it
// are dropped for them (and counted by them), never waited for. Batches are
// often a record or two (one is sent whenever the ring was seen empty), so
// the writer keeps many of them: a reader whose socket dropped packets while
// it was not scheduled can still have them sent again. The 4 MB watermark
// below bounds their bytes, which 64 full batches reach first.
constexpr int kRecordHistory = 1024;
constexpr int kReaderRecordHistory = 256;

std::string fileUri(const std::string& path) { return "file:" + path; }

}  // namespace

bool securityFilesIn(const std::string& dir, SecurityFiles* out, std::string* why) {
  const std::string d = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  *out = SecurityFiles{d + "ca.pem", d + "identity.pem", d + "identity_key.pem", d + "governance.p7s",
                       d + "permissions.p7s", d + "crl.pem"};
  for (const std::string* f : {&out->ca, &out->certificate, &out->privateKey, &out->governance, &out->permissions}) {
    if (!fileExists(f->c_str())) {
      *why = "security file missing: " + *f;
      return false;
    }
  }
  if (!fileExists(out->crl.c_str())) out->crl.clear();
  return fileIsPrivate(out->privateKey.c_str(), why);
}

dds_entity_t makeParticipant(const LinkOptions& opt, std::string* why) {
  if (opt.domain < 0 || opt.domain > 230) {
    *why = "domain must be 0 to 230";
    return -1;
  }
  // A short participant lease, so that a reader or client that dies or loses
  // its link is let go within about a second; room for the unacknowledged
  // batches of a stream's history (4 MB: 64 of up to 64 KiB), so that a writer
  // waits for its readers' acknowledgements only when they are that far
  // behind. The user's own configuration comes after it and may say otherwise.
  char lease[512];
  std::snprintf(lease, sizeof lease,
                "<CycloneDDS><Domain id=\"any\"><Discovery><LeaseDuration>%d ms</LeaseDuration></Discovery>"
                "<Internal><Watermarks><WhcHigh>4 MB</WhcHigh><WhcAdaptive>false</WhcAdaptive></Watermarks></Internal>"
                "</Domain></CycloneDDS>",
                kLeaseMs);
  std::string config = lease;
  if (const char* user = std::getenv("CYCLONEDDS_URI"); user != nullptr && *user != '\0') config += std::string(",") + user;
  dds_entity_t domain = dds_create_domain(static_cast<dds_domainid_t>(opt.domain), config.c_str());
  if (domain < 0 && domain != DDS_RETCODE_PRECONDITION_NOT_MET) {
    *why = std::string("cannot make the DDS domain: ") + dds_strretcode(domain);
    return domain;
  }
  dds_qos_t* qos = dds_create_qos();
  if (!opt.insecure) {
    SecurityFiles f;
    if (!securityFilesIn(opt.securityDir, &f, why)) {
      dds_delete_qos(qos);
      return -1;
    }
    dds_qset_prop(qos, "dds.sec.auth.library.path", "dds_security_auth");
    dds_qset_prop(qos, "dds.sec.auth.library.init", "init_authentication");
    dds_qset_prop(qos, "dds.sec.auth.library.finalize", "finalize_authentication");
    dds_qset_prop(qos, "dds.sec.auth.identity_ca", fileUri(f.ca).c_str());
    dds_qset_prop(qos, "dds.sec.auth.identity_certificate", fileUri(f.certificate).c_str());
    dds_qset_prop(qos, "dds.sec.auth.private_key", fileUri(f.privateKey).c_str());
    // The certificates the CA withdrew: a participant that presents one
    // fails its handshake.
    if (!f.crl.empty()) dds_qset_prop(qos, "org.eclipse.cyclonedds.sec.auth.crl", fileUri(f.crl).c_str());
    dds_qset_prop(qos, "dds.sec.crypto.library.path", "dds_security_crypto");
    dds_qset_prop(qos, "dds.sec.crypto.library.init", "init_crypto");
    dds_qset_prop(qos, "dds.sec.crypto.library.finalize", "finalize_crypto");
    dds_qset_prop(qos, "dds.sec.access.library.path", "dds_security_ac");
    dds_qset_prop(qos, "dds.sec.access.library.init", "init_access_control");
    dds_qset_prop(qos, "dds.sec.access.library.finalize", "finalize_access_control");
    dds_qset_prop(qos, "dds.sec.access.permissions_ca", fileUri(f.ca).c_str());
    dds_qset_prop(qos, "dds.sec.access.governance", fileUri(f.governance).c_str());
    dds_qset_prop(qos, "dds.sec.access.permissions", fileUri(f.permissions).c_str());
  }
  dds_entity_t pp = dds_create_participant(static_cast<dds_domainid_t>(opt.domain), qos, nullptr);
  dds_delete_qos(qos);
  if (pp < 0) {
    *why = std::string("cannot make the DDS participant: ") + dds_strretcode(pp) +
           (opt.insecure ? "" : " (are the certificates, governance and permissions valid and signed by the CA?)");
  }
  return pp;
}

std::string participantId(const dds_guid_t& guid) {
  char out[33];
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", guid.v[i]);
  return out;
}

std::string participantIdOf(dds_entity_t participant) {
  dds_guid_t g;
  if (dds_get_guid(participant, &g) != DDS_RETCODE_OK) return "";
  return participantId(g);
}

bool writerParticipant(dds_entity_t reader, dds_instance_handle_t publication, std::string* id) {
  dds_builtintopic_endpoint_t* ep = dds_get_matched_publication_data(reader, publication);
  if (ep == nullptr) return false;
  *id = participantId(ep->participant_key);
  dds_builtintopic_free_endpoint(ep);
  return true;
}

bool validHostName(const std::string& host) {
  if (host.empty() || host.size() > 63) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::string hostPartition(const std::string& host) { return "qiv/" + host; }

std::string streamPartition(const std::string& host, uint16_t card, uint16_t port, uint32_t kind) {
  return "qiv/" + host + "/s/" + std::to_string(card) + "/" + std::to_string(port) + "/" + std::to_string(kind);
}

std::string replyPartition(const std::string& host, const std::string& client) {
  return "qiv/" + host + "/r/" + client;
}

const char* topicName(Topic t) {
  switch (t) {
    case Topic::Host: return "qiv2_host";
    case Topic::Card: return "qiv2_card";
    case Topic::Books: return "qiv2_books";
    case Topic::Demand: return "qiv2_demand";
    case Topic::FeedState: return "qiv2_feed_state";
    case Topic::Records: return "qiv2_records";
    case Topic::Request: return "qiv2_request";
    case Topic::Reply: return "qiv2_reply";
  }
  return "";
}

dds_entity_t makeTopic(dds_entity_t participant, Topic t) {
  const dds_topic_descriptor_t* d = nullptr;
  switch (t) {
    case Topic::Host: d = &qivdds_HostInfo_desc; break;
    case Topic::Card: d = &qivdds_CardInfo_desc; break;
    case Topic::Books: d = &qivdds_BookState_desc; break;
    case Topic::Demand: d = &qivdds_Demand_desc; break;
    case Topic::FeedState: d = &qivdds_FeedState_desc; break;
    case Topic::Records: d = &qivdds_RecordBatch_desc; break;
    case Topic::Request: d = &qivdds_Request_desc; break;
    case Topic::Reply: d = &qivdds_Reply_desc; break;
  }
  if (d == nullptr) return DDS_RETCODE_BAD_PARAMETER;
  return dds_create_topic(participant, d, topicName(t), nullptr, nullptr);
}

namespace {

// The QoS of a topic's endpoints. State that a late joiner needs (hosts,
// cards, books, demands, feed states, answers) is durable: the last sample
// of each instance is kept for readers that come later.
dds_qos_t* qosOf(Topic t, bool reader, bool bestEffort) {
  dds_qos_t* q = dds_create_qos();
  dds_qset_reliability(q, bestEffort ? DDS_RELIABILITY_BEST_EFFORT : DDS_RELIABILITY_RELIABLE, DDS_MSECS(10));
  // Plain CDR, offered and accepted: what every implementation reads.
  const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
  dds_qset_data_representation(q, 1, xcdr1);
  switch (t) {
    case Topic::Host: case Topic::Card: case Topic::Books: case Topic::FeedState: case Topic::Reply:
      dds_qset_durability(q, DDS_DURABILITY_TRANSIENT_LOCAL);
      dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 1);
      // A bridge reads these only as a writer; a remote client's reader of
      // them holds at most this many instances.
      if (reader) dds_qset_resource_limits(q, 4096, 4096, 1);
      break;
    case Topic::Demand:
      dds_qset_durability(q, DDS_DURABILITY_TRANSIENT_LOCAL);
      dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 1);
      if (reader) dds_qset_resource_limits(q, 1024, 1024, 1);  // a flood of demands stays bounded
      // A reader lets go of its demand by disposing it; a demand whose writer
      // is lost (its process killed, its link cut) is left undisposed, so the
      // bridge tells the two apart and holds the stream for the second.
      if (!reader) dds_qset_writer_data_lifecycle(q, false);
      break;
    case Topic::Records:
      dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
      dds_qset_history(q, DDS_HISTORY_KEEP_LAST, reader ? kReaderRecordHistory : kRecordHistory);
      break;
    case Topic::Request:
      dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
      dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 8);
      if (reader) dds_qset_resource_limits(q, 512, 64, 8);
      break;
  }
  return q;
}

dds_qos_t* partitionQos(const std::string& partition) {
  dds_qos_t* q = dds_create_qos();
  dds_qset_partition1(q, partition.c_str());
  return q;
}

}  // namespace

dds_entity_t makeWriter(dds_entity_t participant, dds_entity_t topic, Topic t, const std::string& partition) {
  dds_qos_t* pq = partitionQos(partition);
  dds_entity_t pub = dds_create_publisher(participant, pq, nullptr);
  dds_delete_qos(pq);
  if (pub < 0) return pub;
  dds_qos_t* q = qosOf(t, false, false);
  dds_entity_t w = dds_create_writer(pub, topic, q, nullptr);
  dds_delete_qos(q);
  if (w < 0) dds_delete(pub);
  return w;
}

dds_entity_t makeReader(dds_entity_t participant, dds_entity_t topic, Topic t, const std::string& partition,
                        bool bestEffort) {
  dds_qos_t* pq = partitionQos(partition);
  dds_entity_t sub = dds_create_subscriber(participant, pq, nullptr);
  dds_delete_qos(pq);
  if (sub < 0) return sub;
  dds_qos_t* q = qosOf(t, true, bestEffort);
  dds_entity_t r = dds_create_reader(sub, topic, q, nullptr);
  dds_delete_qos(q);
  if (r < 0) dds_delete(sub);
  return r;
}

dds_entity_t makeReader(dds_entity_t participant, dds_entity_t topic, Topic t,
                        const std::vector<std::string>& partitions) {
  std::vector<const char*> names;
  for (const std::string& p : partitions) names.push_back(p.c_str());
  dds_qos_t* pq = dds_create_qos();
  dds_qset_partition(pq, static_cast<uint32_t>(names.size()), names.data());
  dds_entity_t sub = dds_create_subscriber(participant, pq, nullptr);
  dds_delete_qos(pq);
  if (sub < 0) return sub;
  dds_qos_t* q = qosOf(t, true, false);
  dds_entity_t r = dds_create_reader(sub, topic, q, nullptr);
  dds_delete_qos(q);
  if (r < 0) dds_delete(sub);
  return r;
}

bool globMatch(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') {
    for (const char* t = text;; ++t) {
      if (globMatch(pattern + 1, t)) return true;
      if (*t == '\0') return false;
    }
  }
  if (*text == '\0') return false;
  return (*pattern == '?' || *pattern == *text) && globMatch(pattern + 1, text + 1);
}

namespace {

// The text between <tag> and </tag> of each element named tag in s.
std::vector<std::string> elements(const std::string& s, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (size_t at = s.find(open); at != std::string::npos; at = s.find(open, at)) {
    const size_t from = at + open.size();
    const size_t end = s.find(close, from);
    if (end == std::string::npos) break;
    out.push_back(s.substr(from, end - from));
    at = end + close.size();
  }
  return out;
}

}  // namespace

bool grantedPartitions(const std::string& securityDir, const char* rule, Topic topic,
                       std::vector<std::string>* out) {
  SecurityFiles f;
  std::string why;
  out->clear();
  if (!securityFilesIn(securityDir, &f, &why)) return false;
  FILE* in = std::fopen(f.permissions.c_str(), "rb");
  if (in == nullptr) return false;
  std::string doc;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0 && doc.size() < (1u << 20)) doc.append(buf, n);
  std::fclose(in);
  for (const std::string& r : elements(doc, rule)) {
    bool names = false;
    for (const std::string& t : elements(r, "topic")) names |= globMatch(t.c_str(), topicName(topic));
    if (!names) continue;
    for (const std::string& p : elements(r, "partition")) out->push_back(p);
  }
  return true;
}

bool grantCovers(const std::vector<std::string>& granted, const std::string& partition) {
  for (const std::string& g : granted)
    if (globMatch(g.c_str(), partition.c_str())) return true;
  return false;
}

void deleteEndpoint(dds_entity_t e) {
  if (e <= 0) return;
  dds_entity_t parent = dds_get_parent(e);
  dds_delete(e);
  if (parent > 0) dds_delete(parent);
}

std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

bool keyText(const char* field, size_t max, std::string* out) {
  if (field == nullptr) return false;
  const size_t n = strnlen(field, max + 1);
  if (n > max) return false;
  out->assign(field, n);
  return true;
}

namespace {

// The library's log lines, after routeLibraryLog.
struct LibraryLog {
  std::mutex mu;
  std::string prefix;
  RepeatLimiter limiter;
};
LibraryLog* g_libraryLog = nullptr;

void showLibraryLine(void* arg, const dds_log_data_t* d) {
  auto* lg = static_cast<LibraryLog*>(arg);
  std::string line(d->message, d->size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return;
  std::lock_guard<std::mutex> l(lg->mu);
  for (const std::string& out : lg->limiter.admit(printable(line), port::monotonicMs()))
    std::fprintf(stderr, "%s%s\n", lg->prefix.c_str(), out.c_str());
}

void dropLibraryLine(void*, const dds_log_data_t*) {}

}  // namespace

void routeLibraryLog(const char* prefix, bool quiet) {
  const char* show = std::getenv("QIV_DDS_LOG");
  if (quiet && !(show != nullptr && std::strcmp(show, "1") == 0)) {
    dds_set_log_sink(dropLibraryLine, nullptr);
    return;
  }
  if (g_libraryLog == nullptr) g_libraryLog = new LibraryLog;  // lives as long as the library's threads
  g_libraryLog->prefix = prefix;
  dds_set_log_sink(showLibraryLine, g_libraryLog);
}

void flushLibraryLog() {
  if (g_libraryLog == nullptr) return;
  std::lock_guard<std::mutex> l(g_libraryLog->mu);
  for (const std::string& out : g_libraryLog->limiter.flush())
    std::fprintf(stderr, "%s%s\n", g_libraryLog->prefix.c_str(), out.c_str());
}

void setText(char* field, size_t n, const std::string& s) {
  size_t len = s.size() < n - 1 ? s.size() : n - 1;
  std::memcpy(field, s.data(), len);
  field[len] = '\0';
}

}  // namespace qiv::bridge
