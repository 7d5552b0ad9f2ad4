// The DDS side that the bridge and its remote clients share: the domain and
// participant (with DDS Security, or unsecured when asked for explicitly),
// the topics with their QoS, the partition names, participant ids.
#pragma once

#include <dds/dds.h>

#include <string>

#include "bridge/qivbridge.h"  // made by idlc from qivbridge.idl

namespace qiv::bridge {

// A participant that goes silent this long is gone (its readers' demands end,
// its remote session is released). The user's own Cyclone DDS configuration
// (CYCLONEDDS_URI) may set another.
constexpr int kLeaseMs = 1000;

struct LinkOptions {
  int domain = 0;
  std::string securityDir;  // the folder of security files; "" with insecure
  bool insecure = false;
};

// The files of a security folder (scripts/make-test-pki.sh makes them).
struct SecurityFiles {
  std::string ca, certificate, privateKey, governance, permissions;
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
dds_entity_t makeTopic(dds_entity_t participant, Topic t);
// A writer or reader of the topic in one partition, with the topic's QoS.
dds_entity_t makeWriter(dds_entity_t participant, dds_entity_t topic, Topic t, const std::string& partition);
dds_entity_t makeReader(dds_entity_t participant, dds_entity_t topic, Topic t, const std::string& partition,
                        bool bestEffort = false);
// Deletes a writer or reader with the publisher or subscriber made for it.
void deleteEndpoint(dds_entity_t e);

// A text that came from another participant, fit for a log or a terminal:
// control characters become '?'.
std::string printable(const std::string& s);

// Copies `s` into a bounded string field of n bytes, cut and terminated.
void setText(char* field, size_t n, const std::string& s);
template <size_t N>
void setText(char (&field)[N], const std::string& s) { setText(field, N, s); }

}  // namespace qiv::bridge
