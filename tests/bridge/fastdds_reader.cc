// A reader of the bridge's topics written against another DDS implementation
// (eProsima Fast DDS 2.9), from the installed IDL alone (qivbridge.idl,
// version 2 of the interface): its type support is written here by hand, as
// plain CDR (XCDR1) of @final types. It proves that a user's own tool reads
// the bus. In an unsecured domain it reads the host's HostInfo and CardInfo,
// asks for one stream with a Demand, reads its RecordBatch samples until it
// has COUNT records, and lets the demand go.
//
//   fastdds_reader DOMAIN HOST CARD PORT KIND COUNT
//
// Prints "host HOST: state S, bridge pid P, version V", one "card C: model M,
// N streams" per card, then "records N first SEQ last SEQ gaps G lost L
// batches B" and exits 0; any failure prints "FAILED: ..." and exits 1.
// Every wait is bounded (15 s for the host, 30 s for the records).
#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/md5.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace eprosima::fastdds::dds;
using eprosima::fastcdr::Cdr;
using eprosima::fastcdr::FastBuffer;
using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// ---- the types of qivbridge.idl that this reader uses ------------------------

struct HostInfo {
  std::string host;
  uint32_t bridgePid = 0, serverPid = 0, state = 0;
  uint64_t epoch = 0;
  std::string version;
  bool secure = false;
  std::array<uint16_t, 16> cardLimit{};
  void io(Cdr& c, bool out) {
    if (out) {
      c << host << bridgePid << serverPid << state << epoch << version << secure;
      c.serializeArray(cardLimit.data(), cardLimit.size());
    } else {
      c >> host >> bridgePid >> serverPid >> state >> epoch >> version >> secure;
      c.deserializeArray(cardLimit.data(), cardLimit.size());
    }
  }
  void key(Cdr& c) const { c << host; }
};

struct StreamRef {
  uint16_t port = 0;
  uint32_t kind = 0;
};

struct CardInfo {
  std::string host;
  uint16_t card = 0;
  uint32_t model = 0;
  std::array<uint32_t, 4> info{};
  std::vector<StreamRef> streams;
  bool passThrough = false;
  void io(Cdr& c, bool out) {
    if (out) {
      c << host << card << model;
      c.serializeArray(info.data(), info.size());
      c << static_cast<uint32_t>(streams.size());
      for (const StreamRef& s : streams) c << s.port << s.kind;
      c << passThrough;
    } else {
      uint32_t n = 0;
      c >> host >> card >> model;
      c.deserializeArray(info.data(), info.size());
      c >> n;
      if (n > 64) throw eprosima::fastcdr::exception::NotEnoughMemoryException("too many streams");
      streams.resize(n);
      for (StreamRef& s : streams) c >> s.port >> s.kind;
      c >> passThrough;
    }
  }
  void key(Cdr& c) const { c << host << card; }
};

struct Demand {
  std::string host;
  uint16_t card = 0, port = 0;
  uint32_t kind = 0;
  std::string reader;
  uint32_t holdMs = 0;
  void io(Cdr& c, bool out) {
    if (out) c << host << card << port << kind << reader << holdMs;
    else c >> host >> card >> port >> kind >> reader >> holdMs;
  }
  void key(Cdr& c) const { c << host << card << port << kind << reader; }
};

struct RecordBatch {
  std::string host;
  uint16_t card = 0, port = 0;
  uint32_t kind = 0;
  uint64_t epoch = 0, firstIndex = 0;
  uint32_t recordSize = 0, count = 0, lostBefore = 0, lostAfter = 0;
  std::vector<uint8_t> data;
  std::vector<uint64_t> stamps;
  void io(Cdr& c, bool out) {
    if (out) {
      c << host << card << port << kind << epoch << firstIndex << recordSize << count << lostBefore << lostAfter << data
        << stamps;
    } else {
      c >> host >> card >> port >> kind >> epoch >> firstIndex >> recordSize >> count >> lostBefore >> lostAfter >>
          data >> stamps;
      if (data.size() > 262144 || stamps.size() > 8192)
        throw eprosima::fastcdr::exception::NotEnoughMemoryException("a sequence beyond its bound");
    }
  }
  void key(Cdr& c) const { c << host << card << port << kind; }
};

// Plain CDR type support for one of the types above: the type name Cyclone
// DDS gives it ("qivdds::T"), and the key hash of the serialized key in big
// endian, through MD5 (its strings are unbounded).
template <typename T>
class PlainType : public TopicDataType {
 public:
  PlainType(const char* name, uint32_t maxSize) {
    setName(name);
    m_typeSize = maxSize + 4;  // and the encapsulation
    m_isGetKeyDefined = true;
  }
  bool serialize(void* data, SerializedPayload_t* payload) override {
    FastBuffer fb(reinterpret_cast<char*>(payload->data), payload->max_size);
    Cdr c(fb, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
    payload->encapsulation = c.endianness() == Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    try {
      c.serialize_encapsulation();
      static_cast<T*>(data)->io(c, true);
    } catch (eprosima::fastcdr::exception::Exception&) {
      return false;
    }
    payload->length = static_cast<uint32_t>(c.getSerializedDataLength());
    return true;
  }
  bool deserialize(SerializedPayload_t* payload, void* data) override {
    FastBuffer fb(reinterpret_cast<char*>(payload->data), payload->length);
    Cdr c(fb, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
    try {
      c.read_encapsulation();
      payload->encapsulation = c.endianness() == Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
      static_cast<T*>(data)->io(c, false);
    } catch (eprosima::fastcdr::exception::Exception&) {
      return false;
    }
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    return [data]() {
      // Serialize into a scratch buffer of the type's size to learn the length.
      std::vector<char> scratch(1 << 20);
      FastBuffer fb(scratch.data(), scratch.size());
      Cdr c(fb, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
      c.serialize_encapsulation();
      static_cast<T*>(data)->io(c, true);
      return static_cast<uint32_t>(c.getSerializedDataLength());
    };
  }
  void* createData() override { return new T(); }
  void deleteData(void* data) override { delete static_cast<T*>(data); }
  bool getKey(void* data, InstanceHandle_t* handle, bool) override {
    std::vector<char> buf(4096);
    FastBuffer fb(buf.data(), buf.size());
    Cdr c(fb, Cdr::BIG_ENDIANNESS, Cdr::CORBA_CDR);
    try {
      static_cast<T*>(data)->key(c);
    } catch (eprosima::fastcdr::exception::Exception&) {
      return false;
    }
    ::MD5 md5;
    md5.init();
    md5.update(buf.data(), static_cast<unsigned int>(c.getSerializedDataLength()));
    md5.finalize();
    for (int i = 0; i < 16; ++i) handle->value[i] = md5.digest[i];
    return true;
  }
};

// ---- the reader --------------------------------------------------------------

int failed(const std::string& why) {
  std::printf("FAILED: %s\n", why.c_str());
  return 1;
}

bool pollFor(int ms, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string participantId(const DomainParticipant* p) {
  const auto& g = p->guid();
  char out[33];
  for (int i = 0; i < 12; ++i) std::snprintf(out + 2 * i, 3, "%02x", g.guidPrefix.value[i]);
  for (int i = 0; i < 4; ++i) std::snprintf(out + 24 + 2 * i, 3, "%02x", g.entityId.value[i]);
  return out;
}

DataReaderQos readerQos(bool durable, int depth) {
  DataReaderQos q = DATAREADER_QOS_DEFAULT;
  q.reliability().kind = RELIABLE_RELIABILITY_QOS;
  q.durability().kind = durable ? TRANSIENT_LOCAL_DURABILITY_QOS : VOLATILE_DURABILITY_QOS;
  q.history().kind = KEEP_LAST_HISTORY_QOS;
  q.history().depth = depth;
  q.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
  return q;
}

// Takes every sample of a reader, handing each valid one to f.
template <typename T>
void takeAll(DataReader* r, const std::function<void(const T&)>& f) {
  T sample;
  SampleInfo info;
  while (r->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK)
    if (info.valid_data) f(sample);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 7) {
    std::fprintf(stderr, "usage: fastdds_reader DOMAIN HOST CARD PORT KIND COUNT\n");
    return 2;
  }
  const int domain = std::atoi(argv[1]);
  const std::string host = argv[2];
  const uint16_t card = static_cast<uint16_t>(std::atoi(argv[3]));
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[4]));
  const uint32_t kind = static_cast<uint32_t>(std::atoi(argv[5]));
  const uint64_t want = std::strtoull(argv[6], nullptr, 10);
  const std::string hostPart = "qiv/" + host;
  const std::string streamPart = hostPart + "/s/" + argv[3] + "/" + argv[4] + "/" + argv[5];

  DomainParticipantQos pq = PARTICIPANT_QOS_DEFAULT;
  // UDP alone: the bridge speaks no shared-memory transport of this implementation.
  pq.transport().use_builtin_transports = false;
  pq.transport().user_transports.push_back(std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>());
  DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
  DomainParticipant* pp = factory->create_participant(domain, pq);
  if (pp == nullptr) return failed("cannot make the participant");
  const std::string me = participantId(pp);

  TypeSupport hostType(new PlainType<HostInfo>("qivdds::HostInfo", 4096));
  TypeSupport cardType(new PlainType<CardInfo>("qivdds::CardInfo", 4096));
  TypeSupport demandType(new PlainType<Demand>("qivdds::Demand", 4096));
  TypeSupport batchType(new PlainType<RecordBatch>("qivdds::RecordBatch", 4096 + 262144 + 8 * 8192 + 64));
  for (TypeSupport* t : {&hostType, &cardType, &demandType, &batchType})
    if (t->register_type(pp) != ReturnCode_t::RETCODE_OK) return failed("cannot register a type");
  Topic* hostTopic = pp->create_topic("qiv2_host", "qivdds::HostInfo", TOPIC_QOS_DEFAULT);
  Topic* cardTopic = pp->create_topic("qiv2_card", "qivdds::CardInfo", TOPIC_QOS_DEFAULT);
  Topic* demandTopic = pp->create_topic("qiv2_demand", "qivdds::Demand", TOPIC_QOS_DEFAULT);
  Topic* batchTopic = pp->create_topic("qiv2_records", "qivdds::RecordBatch", TOPIC_QOS_DEFAULT);
  if (!hostTopic || !cardTopic || !demandTopic || !batchTopic) return failed("cannot make the topics");

  SubscriberQos hsq = SUBSCRIBER_QOS_DEFAULT;
  hsq.partition().push_back(hostPart.c_str());
  Subscriber* hostSub = pp->create_subscriber(hsq);
  SubscriberQos ssq = SUBSCRIBER_QOS_DEFAULT;
  ssq.partition().push_back(streamPart.c_str());
  Subscriber* streamSub = pp->create_subscriber(ssq);
  PublisherQos dpq = PUBLISHER_QOS_DEFAULT;
  dpq.partition().push_back(hostPart.c_str());
  Publisher* pub = pp->create_publisher(dpq);
  if (!hostSub || !streamSub || !pub) return failed("cannot make the subscribers and the publisher");
  DataReader* hr = hostSub->create_datareader(hostTopic, readerQos(true, 1));
  DataReader* cr = hostSub->create_datareader(cardTopic, readerQos(true, 1));
  DataReader* br = streamSub->create_datareader(batchTopic, readerQos(false, 256));
  DataWriterQos wq = DATAWRITER_QOS_DEFAULT;
  wq.reliability().kind = RELIABLE_RELIABILITY_QOS;
  wq.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  wq.history().kind = KEEP_LAST_HISTORY_QOS;
  wq.history().depth = 1;
  DataWriter* dw = pub->create_datawriter(demandTopic, wq);
  if (!hr || !cr || !br || !dw) return failed("cannot make the readers and the writer");

  // The host and its cards: durable, so they come once the bridge is found.
  HostInfo h;
  bool haveHost = false;
  std::map<uint16_t, CardInfo> cards;
  pollFor(15000, [&] {
    takeAll<HostInfo>(hr, [&](const HostInfo& s) {
      if (s.host == host) {
        h = s;
        haveHost = true;
      }
    });
    takeAll<CardInfo>(cr, [&](const CardInfo& c) {
      if (c.host == host) cards[c.card] = c;
    });
    return haveHost && !cards.empty();
  });
  if (!haveHost) return failed("no HostInfo of host " + host);
  std::printf("host %s: state %u, bridge pid %u, version %s\n", h.host.c_str(), h.state, h.bridgePid, h.version.c_str());
  for (const auto& [c, info] : cards)
    std::printf("card %u: model %u, %zu streams\n", c, info.model, info.streams.size());
  if (cards.empty()) return failed("no CardInfo of host " + host);

  // The stream, on demand.
  Demand d;
  d.host = host;
  d.card = card;
  d.port = port;
  d.kind = kind;
  d.reader = me;
  d.holdMs = 0;
  if (!pollFor(10000, [&] {
        PublicationMatchedStatus st;
        return dw->get_publication_matched_status(st) == ReturnCode_t::RETCODE_OK && st.current_count > 0;
      }))
    return failed("the bridge did not match the demand writer");
  if (!dw->write(&d)) return failed("cannot write the demand");
  uint64_t records = 0, batches = 0, gaps = 0, lost = 0, expected = 0, epoch = 0;
  uint32_t firstSeq = 0, lastSeq = 0;
  bool bad = false;
  pollFor(30000, [&] {
    takeAll<RecordBatch>(br, [&](const RecordBatch& b) {
      if (b.host != host || b.card != card || b.port != port || b.kind != kind || b.recordSize < 20 ||
          b.data.size() != static_cast<size_t>(b.count) * b.recordSize ||
          (!b.stamps.empty() && b.stamps.size() != b.count)) {
        bad = true;
        return;
      }
      if (epoch != b.epoch) {
        epoch = b.epoch;
        expected = b.firstIndex;
      }
      lost += b.firstIndex - expected;
      expected = b.firstIndex + b.count;
      ++batches;
      for (uint32_t k = 0; k < b.count; ++k) {
        uint32_t seq;
        std::memcpy(&seq, b.data.data() + static_cast<size_t>(k) * b.recordSize + 16, 4);
        if (records > 0 && seq != lastSeq + 1) ++gaps;
        if (records == 0) firstSeq = seq;
        lastSeq = seq;
        ++records;
      }
    });
    return bad || records >= want;
  });
  // The demand ends with its writer (its hold is 0). Not by a dispose: this
  // implementation sends a dispose as the key's hash alone, from which no
  // reader can take a key made of unbounded strings.
  pub->delete_datawriter(dw);
  if (bad) return failed("a batch that does not hold what it says");
  if (records < want) return failed("only " + std::to_string(records) + " records in 30 s");
  std::printf("records %llu first %u last %u gaps %llu lost %llu batches %llu\n",
              static_cast<unsigned long long>(records), firstSeq, lastSeq, static_cast<unsigned long long>(gaps),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(batches));
  pp->delete_contained_entities();
  factory->delete_participant(pp);
  return 0;
}
