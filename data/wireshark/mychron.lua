-- A Wireshark and tshark dissector for the MyChron logger's Wi-Fi protocol:
-- the framed TCP protocol (port 2000) and the UDP keepalive (port 36002).
--
-- A frame is "<h", a four-character tag, the payload length (32 bits,
-- little-endian), a flag byte, ">", the payload, then "<", the tag again, a
-- 16-bit checksum (the sum of the payload bytes) and ">". Frames are cut out
-- of the reassembled TCP stream, so one frame may span many segments and one
-- segment may hold several frames. What a frame is follows from who sent it
-- and what was asked last: HELLO and its answer, a read request and the one
-- or two headers that announce the size, a chunk request and its data.
--
-- Other ports: Decode As... MYCHRON (TCP or UDP). A TCP stream that starts
-- like a MyChron frame is also recognised on any port.

local mychron = Proto("mychron", "MyChron Wi-Fi protocol")
local keepalive = Proto("mychron_ka", "MyChron keepalive")

local f = {
  kind = ProtoField.string("mychron.kind", "Message"),
  tag = ProtoField.string("mychron.type", "Type (tag)"),
  length = ProtoField.uint32("mychron.length", "Payload length", base.DEC),
  flag = ProtoField.uint8("mychron.flag", "Flag", base.HEX),
  payload = ProtoField.bytes("mychron.payload", "Payload"),
  checksum = ProtoField.uint16("mychron.checksum", "Checksum", base.HEX),
  computed = ProtoField.uint16("mychron.checksum.computed", "Computed checksum", base.HEX),
  status = ProtoField.string("mychron.checksum.status", "Checksum status"),
  opcode = ProtoField.uint16("mychron.read.opcode", "Read opcode", base.DEC,
    { [36] = "session list", [2] = "path" }),
  path = ProtoField.string("mychron.read.path", "Read path"),
  offset = ProtoField.uint32("mychron.chunk.offset", "Chunk request offset", base.DEC),
  size = ProtoField.uint32("mychron.header.size", "Announced size (offset 16)", base.DEC),
  dataOffset = ProtoField.uint32("mychron.data.offset", "Data offset", base.DEC),
  data = ProtoField.bytes("mychron.data", "File data"),
  dataLength = ProtoField.uint32("mychron.data.length", "File data length", base.DEC),
  hello = ProtoField.string("mychron.hello.model", "Model"),
  malformed = ProtoField.string("mychron.malformed", "Malformed"),
}
mychron.fields = { f.kind, f.tag, f.length, f.flag, f.payload, f.checksum, f.computed, f.status, f.opcode,
  f.path, f.offset, f.size, f.dataOffset, f.data, f.dataLength, f.hello, f.malformed }

local k = {
  kind = ProtoField.string("mychron_ka.kind", "Message"),
  length = ProtoField.uint32("mychron_ka.length", "Length", base.DEC),
  start = ProtoField.bytes("mychron_ka.start", "First bytes"),
  body = ProtoField.bytes("mychron_ka.data", "Datagram"),
}
keepalive.fields = { k.kind, k.length, k.start, k.body }

local e_bad_checksum = ProtoExpert.new("mychron.checksum.bad", "Bad checksum", expert.group.CHECKSUM,
  expert.severity.ERROR)
local e_malformed = ProtoExpert.new("mychron.malformed.expert", "Malformed MyChron frame", expert.group.MALFORMED,
  expert.severity.ERROR)
mychron.experts = { e_bad_checksum, e_malformed }

local maxPayload = 4 * 1024 * 1024
local loggerPort = 2000

local tcp_stream = Field.new("tcp.stream")
local tcp_srcport = Field.new("tcp.srcport")

-- Per TCP stream: the client's port (the side that speaks first) and what the
-- logger is expected to answer next. Per frame: what it was judged to be on
-- the first pass, so that a second pass (the GUI's) shows the same.
local streams = {}
local judged = {}

local function sum16(tvb, offset, len)
  local s = 0
  local bytes = tvb:bytes(offset, len)
  for i = 0, len - 1 do s = s + bytes:get_index(i) end
  return s % 65536
end

local function ascii4(tvb, offset)
  for i = 0, 3 do
    local c = tvb(offset + i, 1):uint()
    if c < 0x20 or c > 0x7e then return false end
  end
  return true
end

local function looksLikeFrame(tvb, offset)
  return tvb:len() - offset >= 12 and tvb(offset, 1):uint() == 0x3c and tvb(offset + 1, 1):uint() == 0x68 and
      tvb(offset + 11, 1):uint() == 0x3e and ascii4(tvb, offset + 2)
end

-- What a well-formed frame is: a name and the fields it adds.
local function judge(state, fromClient, tag, len)
  if fromClient then
    if tag == "STCP" and len == 8 then
      state.expect = "hello reply"
      return "hello"
    elseif tag == "STNC" and len == 64 then
      state.expect = "header"
      return "read request"
    elseif tag == "STCP" and len == 4 then
      state.expect = "data"
      return "chunk request"
    end
    return "unknown request"
  end
  local kind = state.expect or "unknown reply"
  if kind == "hello reply" then state.expect = nil end
  return kind
end

local function addFrame(tvb, pinfo, tree, offset, state, fromClient, key)
  local len = tvb(offset + 6, 4):le_uint()
  local tag = tvb(offset + 2, 4):string()
  local total = len + 20
  local item = tree:add(mychron, tvb(offset, total))
  item:add(f.tag, tvb(offset + 2, 4))
  item:add_le(f.length, tvb(offset + 6, 4))
  item:add(f.flag, tvb(offset + 10, 1))
  local p = offset + 12
  if len > 0 then item:add(f.payload, tvb(p, len)) end
  local t = p + len
  if tvb(t, 1):uint() ~= 0x3c or tvb(t + 7, 1):uint() ~= 0x3e or tvb(t + 1, 4):string() ~= tag then
    item:add(f.malformed, tvb(t, 8), "trailer does not close the frame")
    item:add_proto_expert_info(e_malformed, "The trailer does not repeat the tag between < and >")
    item:add(f.kind, "malformed")
    item:append_text(": malformed trailer")
    return "malformed " .. tag
  end
  local sent = tvb(t + 5, 2):le_uint()
  local computed = sum16(tvb, p, len)
  local csum = item:add_le(f.checksum, tvb(t + 5, 2))
  item:add(f.computed, computed):set_generated()
  local info
  if sent == computed then
    item:add(f.status, "good"):set_generated()
  else
    item:add(f.status, "bad"):set_generated()
    csum:add_proto_expert_info(e_bad_checksum, string.format("Bad checksum: sent %04x, computed %04x", sent, computed))
  end

  local kind = judged[key]
  if kind == nil then
    kind = judge(state, fromClient, tag, len)
    judged[key] = kind
  end
  item:add(f.kind, kind)
  if kind == "hello reply" and len >= 6 then
    local b5 = tvb(p + 5, 1):uint()
    local model = "unfamiliar"
    if tvb(p + 4, 1):uint() == 6 and b5 == 9 then model = "MyChron 5S" end
    if tvb(p + 4, 1):uint() == 6 and b5 == 0x19 then model = "MyChron 5" end
    item:add(f.hello, model)
    info = "HELLO reply (" .. model .. ")"
  elseif kind == "hello" then
    info = "HELLO"
  elseif kind == "read request" then
    local opcode = tvb(p + 8, 2):le_uint()
    item:add_le(f.opcode, tvb(p + 8, 2))
    if opcode == 36 then
      info = "Read the session list"
    else
      local path = tvb(p + 32, 32):stringz()
      item:add(f.path, tvb(p + 32, 32), path)
      info = "Read " .. path
    end
  elseif kind == "chunk request" then
    item:add_le(f.offset, tvb(p, 4))
    info = "Chunk request at " .. tvb(p, 4):le_uint()
  elseif kind == "header" and len >= 20 then
    local size = tvb(p + 16, 4):le_uint()
    item:add_le(f.size, tvb(p + 16, 4))
    if size ~= 0 and not judged[key .. "h"] then state.expect = "data" end
    judged[key .. "h"] = true
    info = "Header, size " .. size
  elseif kind == "data" and len > 4 then
    item:add_le(f.dataOffset, tvb(p, 4))
    item:add(f.dataLength, len - 4)
    item:add(f.data, tvb(p + 4, len - 4))
    info = string.format("Data at %d, %d B", tvb(p, 4):le_uint(), len - 4)
  else
    item:add(f.malformed, tvb(p, len), "a " .. kind .. " of " .. len .. " bytes")
    item:add_proto_expert_info(e_malformed, "Too short for a " .. kind)
    info = kind .. " (" .. len .. " B, too short)"
  end
  if sent ~= computed then info = info .. " [BAD CHECKSUM]" end
  item:append_text(": " .. info)
  return info
end

function mychron.dissector(tvb, pinfo, tree)
  local stream = tcp_stream() and tcp_stream().value or -1
  local state = streams[stream]
  if state == nil then
    -- The client is the side that speaks first, unless one side is the
    -- logger's own port (a capture that starts in the middle).
    local client = tcp_srcport() and tcp_srcport().value or pinfo.src_port
    if pinfo.dst_port == loggerPort then client = pinfo.src_port end
    if pinfo.src_port == loggerPort then client = pinfo.dst_port end
    state = { client = client }
    streams[stream] = state
  end
  local fromClient = pinfo.src_port == state.client
  local offset = 0
  local infos = {}
  local n = tvb:len()
  while offset < n do
    if n - offset < 12 then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      break
    end
    if not looksLikeFrame(tvb, offset) then
      local item = tree:add(mychron, tvb(offset, n - offset))
      item:add(f.malformed, tvb(offset, math.min(12, n - offset)), "expected a frame header")
      item:add(f.kind, "malformed")
      item:add_proto_expert_info(e_malformed, "Expected a frame header (<h TAG LENGTH FLAG >)")
      item:append_text(": out of step")
      infos[#infos + 1] = "out of step"
      break
    end
    local len = tvb(offset + 6, 4):le_uint()
    if len > maxPayload then
      local item = tree:add(mychron, tvb(offset, 12))
      item:add(f.tag, tvb(offset + 2, 4))
      item:add_le(f.length, tvb(offset + 6, 4))
      item:add(f.malformed, tvb(offset + 6, 4), "claims more than 4 MiB")
      item:add(f.kind, "malformed")
      item:add_proto_expert_info(e_malformed, "A frame that claims " .. len .. " bytes")
      infos[#infos + 1] = "frame claims " .. len .. " bytes"
      break
    end
    if n - offset < len + 20 then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = len + 20 - (n - offset)
      break
    end
    infos[#infos + 1] = addFrame(tvb, pinfo, tree, offset, state, fromClient, pinfo.number .. ":" .. offset)
    offset = offset + len + 20
  end
  if #infos > 0 then
    pinfo.cols.protocol = "MyChron"
    pinfo.cols.info = table.concat(infos, "; ")
  end
  return n
end

local function heuristic(tvb, pinfo, tree)
  if not looksLikeFrame(tvb, 0) then return false end
  local len = tvb(6, 4):le_uint()
  if len > maxPayload then return false end
  mychron.dissector(tvb, pinfo, tree)
  return true
end

function keepalive.dissector(tvb, pinfo, tree)
  local n = tvb:len()
  if n == 0 then return 0 end
  pinfo.cols.protocol = "MyChron KA"
  local item = tree:add(keepalive, tvb(0, n))
  item:add(k.length, n)
  if n == 6 and tvb(0, 6):string() == "aim-ka" then
    item:add(k.kind, "keepalive")
    item:append_text(": aim-ka")
    pinfo.cols.info = "Keepalive aim-ka"
  else
    item:add(k.kind, "keepalive reply")
    item:add(k.start, tvb(0, math.min(4, n)))
    item:add(k.body, tvb(0, n))
    local usual = n == 236 and tvb(0, 1):uint() == 0xec
    item:append_text(string.format(": %d B%s", n, usual and " (MyChron 5S)" or ""))
    pinfo.cols.info = string.format("Keepalive reply, %d B%s", n, usual and " (MyChron 5S)" or "")
  end
  return n
end

-- A keepalive on another port: "aim-ka" itself, and the replies that come
-- back to a port that sent one.
local kaPorts = {}
local function kaHeuristic(tvb, pinfo, tree)
  local n = tvb:len()
  if n == 6 and tvb(0, 6):string() == "aim-ka" then
    kaPorts[pinfo.src_port .. ">" .. pinfo.dst_port] = true
  elseif not kaPorts[pinfo.dst_port .. ">" .. pinfo.src_port] then
    return false
  end
  keepalive.dissector(tvb, pinfo, tree)
  return true
end

function mychron.init()
  streams = {}
  judged = {}
  kaPorts = {}
end

DissectorTable.get("tcp.port"):add(loggerPort, mychron)
DissectorTable.get("udp.port"):add(36002, keepalive)
mychron:register_heuristic("tcp", heuristic)
keepalive:register_heuristic("udp", kaHeuristic)
