// The DDS side that the bridge and its remote clients share: the domain and
// participant (with DDS Security, or unsecured when asked for explicitly),
// the topics of the interface's version 2 with their QoS (every endpoint
// XCDR1, which every DDS implementation reads), the partition names,
// participant ids, and where the DDS library's own log lines go.
#pragma once

#include <dds/dds.h>

#include <string>
#include <vector>

#include "bridge/qivbridge.h"  // made by idlc from qivbridge.idl

namespace qiv::bridge {

// A participant that goes silent this long is gone (its readers' demands end,
// its remote session is released). The user's own Cyclone DDS configuration
// (CYCLONEDDS_URI) may set another.
constexpr int kLeaseMs = 1000;
// A demand's reader out of reach keeps its stream served at most this long
// (the demand's holdMs, cut to this).
constexpr uint32_t kMaxHoldMs = 60000;

struct LinkOptions {
  int domain = 0;
  std::string securityDir;  // the folder of security files; "" with insecure
  bool insecure = false;
};

// The files of a security folder (scripts/make-test-pki.sh makes them).
// crl is optional ("" when the folder has no crl.pem): the CA's list of
// withdrawn certificates, checked in every handshake.
struct SecurityFiles {
  std::string ca, certificate, privateKey, governance, permissions, crl;
};
// Finds the files in `dir` and checks them (the private key must be readable
// by its owner only); false with *why when something is missing or wrong.
bool securityFilesIn(const std::string& dir, SecurityFiles* out, std::string* why);

// Makes the domain and the participant; a negative value on failure, with
// *why. Never logs a file's content.
dds_entity_t makeParticipant(const LinkOptions& opt, std::string* why);

// 32 hex digits naming a participant (its GUID).
std::string participantId(const dds_guid_t& guid);
std::string participantIdOf(dds_entity_t participant);
// The participant that wrote a sample: from the publication handle of its
// sample info, as the matched publication says (never what the sample says).
bool writerParticipant(dds_entity_t reader, dds_instance_handle_t publication, std::string* id);

// A host's name becomes part of partition names, so it may hold only
// letters, digits, '.', '_' and '-', 1 to 63 of them (no wildcard).
bool validHostName(const std::string& host);

std::string hostPartition(const std::string& host);    // "qiv/<host>"
std::string streamPartition(const std::string& host, uint16_t card, uint16_t port, uint32_t kind);
std::string replyPartition(const std::string& host, const std::string& client);
constexpr const char* kAllHostsPartition = "qiv/*";

enum class Topic { Host, Card, Books, Demand, FeedState, Records, Request, Reply };
// The topic's name in the interface (qiv2_host, ...).
const char* topicName(Topic t);
dds_entity_t makeTopic(dds_entity_t participant, Topic t);
// A writer or reader of the topic in one partition, with the topic's QoS.
dds_entity_t makeWriter(dds_entity_t participant, dds_entity_t topic, Topic t, const std::string& partition);
dds_entity_t makeReader(dds_entity_t participant, dds_entity_t topic, Topic t, const std::string& partition,
                        bool bestEffort = false);
// The same in several partitions (or partition expressions) at once.
dds_entity_t makeReader(dds_entity_t participant, dds_entity_t topic, Topic t,
                        const std::vector<std::string>& partitions);

// What this participant's own permissions document (permissions.p7s of the
// security folder, whose text the signature leaves readable) grants: the
// partition expressions of its `rule` ("publish" or "subscribe") rules that
// name `topic`. Only to choose what to ask for and to say "not permitted"
// in words: the DDS library checks the signed document itself. False when
// the document cannot be read.
bool grantedPartitions(const std::string& securityDir, const char* rule, Topic topic,
                       std::vector<std::string>* out);
// Whether a partition expression of the document covers `partition`.
bool grantCovers(const std::vector<std::string>& granted, const std::string& partition);
// '*' and '?' as the permissions document means them.
bool globMatch(const char* pattern, const char* text);
// Deletes a writer or reader with the publisher or subscriber made for it.
void deleteEndpoint(dds_entity_t e);

// A text that came from another participant, fit for a log or a terminal:
// control characters become '?'.
std::string printable(const std::string& s);

// The text of a received string key, when it is there and at most max bytes
// long (a sample that does not fit is not read).
bool keyText(const char* field, size_t max, std::string* out);
// A string key to write: points into s, which must outlive the write.
inline char* keyField(const std::string& s) { return const_cast<char*>(s.c_str()); }
constexpr size_t kHostNameMax = 63;
constexpr size_t kParticipantIdLength = 32;

// Where the DDS library's own log lines go. Quiet (the remote client): not
// shown (QIV_DDS_LOG=1 in the environment shows them on stderr), so that
// they never mix with a program's output. Otherwise (the bridge) each goes to
// stderr after `prefix`, and lines that repeat (the same words but for
// numbers and ids: a stranger's failed handshakes) at most once per 10 s of
// each, with how many were left out.
void routeLibraryLog(const char* prefix, bool quiet);
// The counts of lines still left out, told now (the bridge's end).
void flushLibraryLog();

// Copies `s` into a bounded string field of n bytes, cut and terminated.
void setText(char* field, size_t n, const std::string& s);
template <size_t N>
void setText(char (&field)[N], const std::string& s) { setText(field, N, s); }

}  // namespace qiv::bridge
