// An LLRP reader stand-in on llrpjs's LLRPServer: answers every request,
// reports the scenario's tags while a read spec runs, writes a tag's EPC when
// a write spec runs, and logs every message it receives (one JSON line each).
// Usage: node reader_standin.js <scenario.json> <log file>
"use strict";
const fs = require("fs");
const { LLRPServer, LLRPCore } = require("llrpjs");

const scenario = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const logFile = process.argv[3];
const tags = (scenario.tags || []).map(t => ({ ...t }));
const server = new LLRPServer({ host: "127.0.0.1", port: 5084 });
let started = false;
let accessSpec = null;
let timer = null;

const log = obj => fs.appendFileSync(logFile, JSON.stringify(obj, (k, v) => (typeof v === "bigint" ? v.toString() : v)) + "\n");
const ok = { LLRPStatus: { StatusCode: "M_Success", ErrorDescription: "" } };
const send = (type, id, data) => server.send(new LLRPCore[type]({ id, data })).catch(e => log({ error: String(e) }));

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

const words = a => a;
const report = (tag, write) => {
  const data = {
    EPC_96: { EPC: tag.epc },
    PeakRSSI: { PeakRSSI: tag.rssi ?? -50 },
    C1G2_PC: { PC_Bits: 0x3000 },
    C1G2_CRC: { CRC: 0x1234 },
  };
  if (write) {
    data.C1G2WriteOpSpecResult = { Result: scenario.writeResult ?? "Success", OpSpecID: 3100, NumWordsWritten: scenario.wordsWritten ?? write };
  } else {
    data.C1G2ReadOpSpecResult = [
      { Result: "Success", OpSpecID: 4100, ReadData: words(tag.tid || []) },
      { Result: "Success", OpSpecID: 4200, ReadData: words(tag.um || []) },
    ];
  }
  return data;
};

// llrpjs hands bit and word vectors as arrays or hex text.
const arr = v => (Array.isArray(v) ? v : typeof v === "string" ? (v.match(/../g) || []).map(h => parseInt(h, 16)) : Array.from(v || []));
const hex = a => arr(a).map(b => b.toString(16).padStart(2, "0")).join("");
const wordsToBytes = w => w.flatMap(x => [x >> 8, x & 0xff]);

const tick = () => {
  if (!started || !accessSpec) return;
  const op = accessSpec.AccessCommand;
  const write = op.C1G2Write;
  if (!write) {
    if (tags.length) send("RO_ACCESS_REPORT", 0, { TagReportData: tags.map(t => report(t, 0)) });
    return;
  }
  const target = op.C1G2TagSpec.C1G2TargetTag;
  const targetHex = hex(target.TagData || []);
  const matches = scenario.untargeted ? tags : tags.filter(t => (target.MB === 2 ? hex(wordsToBytes(t.tid || [])) : hex(t.epc)).startsWith(targetHex));
  accessSpec = null;
  const reports = matches.map(t => {
    const newEpc = wordsToBytes(arr(write.WriteData).slice(1));
    const r = report(t, arr(write.WriteData).length);
    if ((scenario.writeResult ?? "Success") === "Success") t.epc = newEpc.slice(0, 12);
    return r;
  });
  if (reports.length) send("RO_ACCESS_REPORT", 0, { TagReportData: reports });
};

server.on("connection", () => {
  send("READER_EVENT_NOTIFICATION", 0, {
    ReaderEventNotificationData: { UTCTimestamp: { Microseconds: new Date() }, ConnectionAttemptEvent: { Status: scenario.connectStatus || "Success" } },
  });
  timer = setInterval(tick, 30);
});
server.on("disconnect", () => { clearInterval(timer); started = false; });
server.on("error", e => log({ error: String(e) }));
server.on("message", msg => {
  const m = msg.toLLRPData();
  log(m);
  const id = msg.getMessageId();
  switch (msg.getName()) {
    case "GET_READER_CAPABILITIES": return send("GET_READER_CAPABILITIES_RESPONSE", id, capabilities());
    case "GET_READER_CONFIG": return send("GET_READER_CONFIG_RESPONSE", id, config());
    case "SET_READER_CONFIG": started = false; accessSpec = null; return send("SET_READER_CONFIG_RESPONSE", id, ok);
    case "ADD_ROSPEC": return send("ADD_ROSPEC_RESPONSE", id, ok);
    case "ENABLE_ROSPEC": return send("ENABLE_ROSPEC_RESPONSE", id, ok);
    case "START_ROSPEC": started = true; return send("START_ROSPEC_RESPONSE", id, ok);
    case "STOP_ROSPEC": started = false; return send("STOP_ROSPEC_RESPONSE", id, ok);
    case "ADD_ACCESSSPEC": accessSpec = m.data.AccessSpec; return send("ADD_ACCESSSPEC_RESPONSE", id, ok);
    case "ENABLE_ACCESSSPEC": return send("ENABLE_ACCESSSPEC_RESPONSE", id, ok);
    case "CLOSE_CONNECTION": return send("CLOSE_CONNECTION_RESPONSE", id, ok);
    default: return send("ERROR_MESSAGE", id, { LLRPStatus: { StatusCode: "M_UnsupportedMessage", ErrorDescription: "" } });
  }
});
server.listen();
server._server.on("listening", () => process.stdout.write("listening\n"));
process.on("SIGTERM", () => process.exit(0));
