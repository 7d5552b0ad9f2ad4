-- The Wireshark dissector of QIVServer recordings and live captures: one
-- packet is one record of a card's stream, on link type 147 (LINKTYPE_USER0,
-- Wireshark's "USER 0"), as `qivctl record`, `qivctl dump --pcapng` and
-- qivextcap write them (docs/recording.md).
--
-- It shows the record's size; the stream's card, port and kind, from the
-- interface's name "qiv-<card>-<port>-<kind>" (else the kind from the record
-- size, which is different for every kind); the presence field (a
-- little-endian u32 at the kind's offset) with its overflow mark (bit 15:
-- the server's ring overflowed while this record waited in it); the fields of the simulated
-- device library's layout (size, card, port, kind, sequence number, time);
-- and the rest of the record as bytes. The layout of a real device library
-- is its own: the preference "Simulated device library layout" turns those
-- fields off, and then every byte but the presence field shows as data.
--
-- Install: copy into Wireshark's Lua plugins folder (Help, About Wireshark,
-- Folders, "Personal Lua Plugins"); the packages do it. Fields: qiv.*
-- (e.g. the display filter "qiv.overflow == 1" or "qiv.sim.seq > 100").

local qiv = Proto("qiv", "QIVServer record")

-- Stream kind: record size and where the presence field is
-- (core/streams/stream_kinds.h).
local kinds = {
  [1] = {size = 54, presence = 4},
  [2] = {size = 76, presence = 4},
  [3] = {size = 48, presence = 4},
  [4] = {size = 288, presence = 2},
  [5] = {size = 56, presence = 4},
  [6] = {size = 110, presence = 4},
  [7] = {size = 4136, presence = 4},
  [18] = {size = 32, presence = 2},
  [20] = {size = 66, presence = 4},
  [21] = {size = 4130, presence = 4},
}
local kind_of_size = {}
for kind, k in pairs(kinds) do kind_of_size[k.size] = kind end

local OVERFLOW_MARK = 0x8000

local f = qiv.fields
f.record_size = ProtoField.uint32("qiv.record_size", "Record size", base.DEC)
f.card = ProtoField.uint16("qiv.card", "Card", base.DEC)
f.port = ProtoField.uint16("qiv.port", "Port", base.DEC)
f.kind = ProtoField.uint32("qiv.kind", "Stream kind", base.DEC)
f.presence = ProtoField.uint32("qiv.presence", "Presence field", base.HEX)
f.overflow = ProtoField.bool("qiv.overflow", "Overflow mark (the ring overflowed and dropped records)", 32, nil,
                             OVERFLOW_MARK)
f.present = ProtoField.uint32("qiv.present", "Presence", base.DEC, nil, 0xFFFF7FFF)
f.sim_size = ProtoField.uint16("qiv.sim.size", "Record size field", base.DEC)
f.sim_card = ProtoField.uint16("qiv.sim.card", "Card", base.DEC)
f.sim_port = ProtoField.uint16("qiv.sim.port", "Port", base.DEC)
f.sim_kind = ProtoField.uint32("qiv.sim.kind", "Stream kind", base.DEC)
f.sim_seq = ProtoField.uint32("qiv.sim.seq", "Sequence number", base.DEC)
f.sim_time = ProtoField.uint64("qiv.sim.time", "Time due (us of the monotonic clock)", base.DEC)
f.sim_payload = ProtoField.bytes("qiv.sim.payload", "Payload")
f.data = ProtoField.bytes("qiv.data", "Data")

local e_overflow = ProtoExpert.new("qiv.overflow.expert",
                                   "The ring overflowed while this record waited in it: later records were dropped (the drop count of the first record after them tells how many)",
                                   expert.group.SEQUENCE, expert.severity.WARN)
local e_kind = ProtoExpert.new("qiv.kind.unknown", "Stream kind unknown: neither the interface name nor the record size tells it",
                               expert.group.UNDECODED, expert.severity.NOTE)
qiv.experts = {e_overflow, e_kind}

qiv.prefs.sim = Pref.bool("Simulated device library layout", true,
                          "Show the fields of the simulated device library's records (size, card, port, kind, sequence number, time)")

local interface_name = Field.new("frame.interface_name")

-- card, port, kind from "qiv-<card>-<port>-<kind>", or nil.
local function stream_of_interface()
  local ok, fi = pcall(interface_name)
  if not ok or fi == nil then return nil end
  local c, p, k = tostring(fi.value):match("^qiv%-(%d+)%-(%d+)%-(%d+)$")
  if c == nil then return nil end
  return tonumber(c), tonumber(p), tonumber(k)
end

-- The bytes in [from, to) as one field (nothing when empty).
local function bytes_field(tree, field, tvb, from, to)
  if to > from then tree:add(field, tvb(from, to - from)) end
end

function qiv.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  if len == 0 then return 0 end
  pinfo.cols.protocol = "QIV"
  local t = tree:add(qiv, tvb(), "QIVServer record, " .. len .. " bytes")
  t:add(f.record_size, len):set_generated()

  local card, port, kind = stream_of_interface()
  if kind ~= nil then
    t:add(f.card, card):set_generated()
    t:add(f.port, port):set_generated()
  else
    kind = kind_of_size[len]
  end
  local k = kind and kinds[kind]
  if kind ~= nil then t:add(f.kind, kind):set_generated() end
  if k == nil or len < k.presence + 4 then
    t:add_proto_expert_info(e_kind)
    t:add(f.data, tvb())
    pinfo.cols.info = len .. "-byte record"
    return len
  end

  local at = k.presence
  local presence = tvb(at, 4):le_uint()
  local p = t:add_le(f.presence, tvb(at, 4))
  p:add_le(f.present, tvb(at, 4))
  p:add_le(f.overflow, tvb(at, 4))
  local overflow = bit.band(presence, OVERFLOW_MARK) ~= 0
  if overflow then p:add_proto_expert_info(e_overflow) end

  local info = "kind " .. kind
  if card ~= nil then info = "card " .. card .. " port " .. port .. " " .. info end
  if qiv.prefs.sim and len >= 28 then
    local s = t:add(tvb(), "Simulated device library layout")
    s:add_le(f.sim_size, tvb(0, 2))
    -- Kinds 4 and 18 have their presence field at 2: bytes 2-5; the others at 4: 2-3 are 0.
    if at == 4 then bytes_field(s, f.data, tvb, 2, 4) end
    if at + 4 < 8 then bytes_field(s, f.data, tvb, at + 4, 8) end
    s:add_le(f.sim_card, tvb(8, 2))
    s:add_le(f.sim_port, tvb(10, 2))
    s:add_le(f.sim_kind, tvb(12, 4))
    s:add_le(f.sim_seq, tvb(16, 4))
    s:add_le(f.sim_time, tvb(20, 8))
    bytes_field(s, f.sim_payload, tvb, 28, len)
    info = info .. " seq " .. tvb(16, 4):le_uint()
  else
    bytes_field(t, f.data, tvb, 0, at)
    bytes_field(t, f.data, tvb, at + 4, len)
  end
  if overflow then info = info .. " OVERFLOW" end
  pinfo.cols.info = info
  return len
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, qiv)
