// An LLRP reader stand-in on llrpjs's LLRPServer. It keeps ROSpecs and
// AccessSpecs as a reader does (added disabled, run only once enabled, an
// AccessSpec deleted when its operation count is used up, everything cleared
// by a factory reset), inventories the scenario's tags while an ROSpec is
// active, matches each tag against the enabled AccessSpecs' target tags
// (memory bank, bit pointer, mask) and runs their reads and writes on the
// tag's memory, reporting what the report spec asks for. It logs every
// message it receives, and the tag's memory after each write, as one JSON
// line each.
// Usage: node reader_standin.js <scenario.json> <log file>
//
// Scenario: tags [{epc: bytes, tid: words, um: words, rssi, lockedWith:
// access password that the tag's EPC memory is locked with}], manufacturer,
// power and sensitivity tables, connectStatus, wordsWritten: a faulty
// reader that writes and reports no more than that many words, and
// inViewOnceExists: a file whose making brings the tags into the antenna's
// field (none is seen before).
"use strict";
const fs = require("fs");
const { LLRPServer, LLRPCore } = require("llrpjs");

const scenario = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const logFile = process.argv[3];
const server = new LLRPServer({ host: "127.0.0.1", port: 5084 });

const log = obj => fs.appendFileSync(logFile, JSON.stringify(obj, (k, v) => (typeof v === "bigint" ? v.toString() : v)) + "\n");
const status = (code, text) => ({ LLRPStatus: { StatusCode: code, ErrorDescription: text || "" } });
const ok = status("M_Success");
const send = (type, id, data) => server.send(new LLRPCore[type]({ id, data })).catch(e => log({ error: String(e) }));

// llrpjs gives a parameter that occurs once as an object, several as an array,
// and bit and word vectors as hex text.
const list = v => (v === undefined || v === null ? [] : Array.isArray(v) ? v : [v]);
const hexBytes = h => (h.match(/../g) || []).map(x => parseInt(x, 16));
const hexWords = h => (h.match(/..../g) || []).map(x => parseInt(x, 16));
const bytesOf = v => (typeof v === "string" ? hexBytes(v) : Array.from(v || []));
const wordsOf = v => (typeof v === "string" ? hexWords(v) : Array.from(v || []));
const toHex = (a, digits) => a.map(x => x.toString(16).padStart(digits, "0")).join("").toUpperCase();
const wordsToBytes = w => w.flatMap(x => [x >> 8, x & 0xff]);
const bytesToWords = b => b.reduce((w, x, i) => (i % 2 ? (w[w.length - 1] |= x, w) : [...w, x << 8]), []);
const flag = v => v === true || v === 1 || v === "1";

// The Gen2 stored CRC: CRC-16/CCITT over the PC and EPC words, preset 0xFFFF,
// sent inverted.
const crc16 = words => {
  let crc = 0xffff;
  for (const b of wordsToBytes(words)) {
    crc ^= b << 8;
    for (let i = 0; i < 8; i++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return ~crc & 0xffff;
};

// A tag's memory banks as words: 0 reserved, 1 EPC (CRC, PC, EPC words), 2 TID,
// 3 user. The PC's length field gives the EPC's length.
const kEpcBankWords = 2 + 8;
const tags = (scenario.tags || []).map(t => {
  const epc = bytesToWords(t.epc);
  const bank = [0, (epc.length << 11), ...epc];
  while (bank.length < kEpcBankWords) bank.push(0);
  bank[0] = crc16(bank.slice(1, 2 + epc.length));
  return { banks: [[0, 0, 0, 0], bank, t.tid || [], t.um || []], rssi: t.rssi ?? -50, lockedWith: t.lockedWith };
});
const epcWords = tag => tag.banks[1].slice(2, 2 + Math.min(tag.banks[1][1] >> 11, tag.banks[1].length - 2));

let roSpecs = new Map();      // id -> {state: "Disabled" | "Inactive" | "Active"}
let accessSpecs = new Map();  // id -> {spec, enabled, remaining}
const factoryReportSpec = { ROReportTrigger: "Upon_N_Tags_Or_End_Of_ROSpec", N: 1, TagReportContentSelector: {} };
let reportSpec = factoryReportSpec;

const capabilities = () => ({
  ...ok,
  GeneralDeviceCapabilities: {
    MaxNumberOfAntennaSupported: 4, CanSetAntennaProperties: false, HasUTCClockCapability: true,
    DeviceManufacturerName: scenario.manufacturer ?? 25882, ModelName: 2001002, ReaderFirmwareVersion: "5.14.0",
    ReceiveSensitivityTableEntry: (scenario.sensitivity || [[1, 0], [2, 10], [3, 20], [4, 30]]).map(([i, v]) => ({ Index: i, ReceiveSensitivityValue: v })),
    GPIOCapabilities: { NumGPIs: 0, NumGPOs: 0 },
    PerAntennaAirProtocol: { AntennaID: 1, ProtocolID: ["EPCGlobalClass1Gen2"] },
  },
  RegulatoryCapabilities: {
    CountryCode: 276, CommunicationsStandard: "ETSI_302_208",
    UHFBandCapabilities: {
      TransmitPowerLevelTableEntry: (scenario.power || Array.from({ length: 81 }, (_, k) => [k + 1, 1000 + 25 * k])).map(([i, v]) => ({ Index: i, TransmitPowerValue: v })),
      FrequencyInformation: { Hopping: false, FixedFrequencyTable: { Frequency: [865700] } },
      C1G2UHFRFModeTable: { C1G2UHFRFModeTableEntry: { ModeIdentifier: 1002, DRValue: "DRV_8", EPCHAGTCConformance: false, MValue: "MV_FM0", ForwardLinkModulation: "PR_ASK", SpectralMaskIndicator: "Unknown", BDRValue: 40000, PIEValue: 1500, MinTariValue: 6250, MaxTariValue: 25000, StepTariValue: 0 } },
    },
  },
});

const config = () => ({
  ...ok,
  AntennaConfiguration: {
    AntennaID: 1,
    RFReceiver: { ReceiverSensitivity: 1 },
    RFTransmitter: { HopTableID: 7, ChannelIndex: 3, TransmitPower: 81 },
  },
});

// The tag's bits from the target's bit pointer, masked, equal the target's
// data masked; an empty mask matches every tag.
const targetMatches = (tag, target) => {
  const memory = wordsToBytes(tag.banks[target.MB] || []);
  const mask = bytesOf(target.TagMask);
  const data = bytesOf(target.TagData);
  const bit = (bytes, i) => (bytes[i >> 3] >> (7 - (i & 7))) & 1;
  for (let i = 0; i < mask.length * 8; i++) {
    if (!bit(mask, i)) continue;
    const at = target.Pointer + i;
    if (at >= memory.length * 8 || bit(memory, at) !== bit(data, i)) return !flag(target.Match);
  }
  return flag(target.Match);
};

const read = (tag, op) => {
  const bank = tag.banks[op.MB] || [];
  const count = op.WordCount || bank.length - op.WordPointer;
  if (op.WordPointer + count > bank.length || count <= 0) return { Result: "Nonspecific_Tag_Error", OpSpecID: op.OpSpecID, ReadData: "" };
  return { Result: "Success", OpSpecID: op.OpSpecID, ReadData: toHex(bank.slice(op.WordPointer, op.WordPointer + count), 4) };
};

const write = (tag, op) => {
  const result = (Result, NumWordsWritten) => ({ Result, OpSpecID: op.OpSpecID, NumWordsWritten });
  let data = wordsOf(op.WriteData);
  const bank = tag.banks[op.MB];
  if (op.MB === 0 || !bank || op.WordPointer + data.length > bank.length) return result("Tag_Memory_Overrun_Error", 0);
  if (op.MB === 1 && tag.lockedWith !== undefined && op.AccessPassword !== tag.lockedWith) return result("Tag_Memory_Locked_Error", 0);
  if (scenario.wordsWritten !== undefined) data = data.slice(0, scenario.wordsWritten);
  data.forEach((w, i) => (bank[op.WordPointer + i] = w));
  if (op.MB === 1) bank[0] = crc16(bank.slice(1, 2 + (bank[1] >> 11)));
  log({ written: { pc: bank[1], epc: toHex(wordsToBytes(epcWords(tag)), 2), epcBank: toHex(bank, 4) } });
  return result("Success", data.length);
};

// Runs the first enabled AccessSpec whose target tags all match the tag.
const access = (tag, report) => {
  for (const [id, a] of accessSpecs) {
    if (!a.enabled) continue;
    const command = a.spec.AccessCommand;
    if (!list(command.C1G2TagSpec.C1G2TargetTag).every(t => targetMatches(tag, t))) continue;
    const reads = list(command.C1G2Read).map(op => read(tag, op));
    const writes = list(command.C1G2Write).map(op => write(tag, op));
    if (reads.length) report.C1G2ReadOpSpecResult = reads;
    if (writes.length) report.C1G2WriteOpSpecResult = writes;
    const stop = a.spec.AccessSpecStopTrigger;
    if (stop.AccessSpecStopTrigger === "Operation_Count" && stop.OperationCountValue > 0 && --a.remaining === 0)
      accessSpecs.delete(id);
    return;
  }
};

const tagReport = tag => {
  const selector = reportSpec.TagReportContentSelector || {};
  const memory = selector.C1G2EPCMemorySelector || {};
  const epc = wordsToBytes(epcWords(tag));
  const report = epc.length === 12 ? { EPC_96: { EPC: epc } } : { EPCData: { EPC: toHex(epc, 2) } };
  if (flag(selector.EnablePeakRSSI)) report.PeakRSSI = { PeakRSSI: tag.rssi };
  if (flag(memory.EnablePCBits)) report.C1G2_PC = { PC_Bits: tag.banks[1][1] };
  if (flag(memory.EnableCRC)) report.C1G2_CRC = { CRC: tag.banks[1][0] };
  access(tag, report);
  return report;
};

// One inventory round while an ROSpec is active, one report per tag.
const tick = () => {
  if (![...roSpecs.values()].some(r => r.state === "Active")) return;
  if (scenario.inViewOnceExists && !fs.existsSync(scenario.inViewOnceExists)) return;
  for (const tag of tags) send("RO_ACCESS_REPORT", 0, { TagReportData: tagReport(tag) });
};

// Applies a request to the reader's specs; the text of a refusal, else "".
const apply = (name, data) => {
  const ids = (map, id) => (id === 0 ? [...map.keys()] : map.has(id) ? [id] : null);
  const roSpecState = (id, from, to) => {
    const found = ids(roSpecs, id);
    if (!found) return `no ROSpec ${id}`;
    if (from && found.some(i => roSpecs.get(i).state !== from)) return `ROSpec ${id} is not ${from}`;
    found.forEach(i => (roSpecs.get(i).state = to));
    return "";
  };
  switch (name) {
  case "SET_READER_CONFIG":
    if (flag(data.ResetToFactoryDefault)) { roSpecs = new Map(); accessSpecs = new Map(); reportSpec = factoryReportSpec; }
    if (data.ROReportSpec) reportSpec = data.ROReportSpec;
    return "";
  case "ADD_ROSPEC": {
    const spec = data.ROSpec;
    if (roSpecs.has(spec.ROSpecID)) return `ROSpec ${spec.ROSpecID} exists`;
    if (spec.CurrentState !== "Disabled") return "an ROSpec is added disabled";
    roSpecs.set(spec.ROSpecID, { state: "Disabled" });
    return "";
  }
  case "ENABLE_ROSPEC": return roSpecState(data.ROSpecID, null, "Inactive");
  case "START_ROSPEC": return roSpecState(data.ROSpecID, "Inactive", "Active");
  case "STOP_ROSPEC": return roSpecState(data.ROSpecID, "Active", "Inactive");
  case "DELETE_ROSPEC": return (ids(roSpecs, data.ROSpecID) || []).forEach(i => roSpecs.delete(i)), "";
  case "ADD_ACCESSSPEC": {
    const spec = data.AccessSpec;
    if (accessSpecs.has(spec.AccessSpecID)) return `AccessSpec ${spec.AccessSpecID} exists`;
    if (spec.CurrentState !== "Disabled") return "an AccessSpec is added disabled";
    accessSpecs.set(spec.AccessSpecID, { spec, enabled: false, remaining: spec.AccessSpecStopTrigger.OperationCountValue });
    return "";
  }
  case "ENABLE_ACCESSSPEC": {
    const found = ids(accessSpecs, data.AccessSpecID);
    if (!found) return `no AccessSpec ${data.AccessSpecID}`;
    found.forEach(i => (accessSpecs.get(i).enabled = true));
    return "";
  }
  case "DELETE_ACCESSSPEC": return (ids(accessSpecs, data.AccessSpecID) || []).forEach(i => accessSpecs.delete(i)), "";
  default: return "";
  }
};

let timer = null;
server.on("connection", () => {
  send("READER_EVENT_NOTIFICATION", 0, {
    ReaderEventNotificationData: { UTCTimestamp: { Microseconds: new Date() }, ConnectionAttemptEvent: { Status: scenario.connectStatus || "Success" } },
  });
  timer = setInterval(tick, 30);
});
server.on("disconnect", () => { clearInterval(timer); roSpecs = new Map(); accessSpecs = new Map(); });
server.on("error", e => log({ error: String(e) }));
server.on("message", msg => {
  const m = msg.toLLRPData();
  log(m);
  const id = msg.getMessageId();
  const name = msg.getName();
  switch (name) {
  case "GET_READER_CAPABILITIES": return send("GET_READER_CAPABILITIES_RESPONSE", id, capabilities());
  case "GET_READER_CONFIG": return send("GET_READER_CONFIG_RESPONSE", id, config());
  case "CLOSE_CONNECTION": return send("CLOSE_CONNECTION_RESPONSE", id, ok);
  case "SET_READER_CONFIG": case "ADD_ROSPEC": case "ENABLE_ROSPEC": case "START_ROSPEC": case "STOP_ROSPEC":
  case "DELETE_ROSPEC": case "ADD_ACCESSSPEC": case "ENABLE_ACCESSSPEC": case "DELETE_ACCESSSPEC": {
    const refusal = apply(name, m.data || {});
    return send(`${name}_RESPONSE`, id, refusal ? status("M_FieldError", refusal) : ok);
  }
  default: return send("ERROR_MESSAGE", id, status("M_UnsupportedMessage"));
  }
});
server.listen();
server._server.on("listening", () => process.stdout.write("listening\n"));
process.on("SIGTERM", () => process.exit(0));
