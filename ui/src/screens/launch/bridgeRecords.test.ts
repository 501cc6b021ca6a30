import { describe, expect, it } from "vitest";
import {
  type BridgeRecord,
  type RecordedRequest,
  formatSize,
  mergeRecord,
  multimodalView,
  parseBridgeRecord,
  payloadBody,
  phaseDots,
  searchView,
  statusTone,
  tabForRecord,
} from "./bridgeRecords";

function event(recordId: string, phase: BridgeRecord["phase"], timestampMs: number, extra: Partial<BridgeRecord> = {}): BridgeRecord {
  return { recordId, requestId: `req-${recordId}`, phase, timestampMs, ...extra };
}

function mergeAll(events: BridgeRecord[], start: RecordedRequest[] = []): RecordedRequest[] {
  return events.reduce((list, e) => mergeRecord(list, e), start);
}

const json = (value: unknown) => ({ json: value, text: JSON.stringify(value), byteLength: 1 });

describe("merging recording events", () => {
  it("forms one record from events out of order and keeps the first event's time", () => {
    const list = mergeAll([
      event("r1", "serverResponse", 300, { status: 502, serverResponse: json({ ok: false }) }),
      event("r1", "start", 100, { metadata: { profileId: "work" }, originalRequest: json({ a: 1 }) }),
      event("r1", "bridgeResponse", 400, { status: 200, bridgeResponse: json({}) }),
      event("r1", "error", 500, { error: "upstream broke" }),
      event("r1", "serviceSide", 150, { serviceSide: json({ stage: "request" }) }),
    ]);
    expect(list).toHaveLength(1);
    const [record] = list;
    expect(record).toMatchObject({
      timestampMs: 300,
      updatedAtMs: 150,
      serverStatus: 502,
      bridgeStatus: 200,
      errors: ["upstream broke"],
      metadata: { profileId: "work" },
    });
    expect(record?.serviceSidePayloads).toHaveLength(1);
    expect(phaseDots(record as RecordedRequest)).toEqual([
      { phase: "start", seen: true },
      { phase: "serviceSide", seen: true },
      { phase: "bridgeRequest", seen: false },
      { phase: "serverResponse", seen: true },
      { phase: "bridgeResponse", seen: true },
    ]);
  });

  it("sorts records oldest first and drops the oldest beyond 200", () => {
    const events = Array.from({ length: 201 }, (_, i) => event(`r${i}`, "start", 1000 + i));
    const list = mergeAll([...events.slice(1), events[0] as BridgeRecord]);
    expect(list).toHaveLength(200);
    expect(list[0]?.recordId).toBe("r1");
    expect(list[199]?.recordId).toBe("r200");
  });

  it("does not change the list it was given", () => {
    const first = mergeAll([event("r1", "start", 1)]);
    mergeRecord(first, event("r1", "error", 2, { error: "x" }));
    expect(first[0]?.errors).toEqual([]);
  });

  it.each([
    ["not json", null],
    ['{"phase":"start"}', null],
    ["[1,2]", null],
    ['{"recordId":"a","phase":"start","timestampMs":5}', { recordId: "a", requestId: "", phase: "start", timestampMs: 5 }],
  ])("reads %s", (text, expected) => {
    expect(parseBridgeRecord(text)).toEqual(expected);
  });
});

describe("tabs", () => {
  it("switches to the first tab with a payload when the record has no original request", () => {
    const [record] = mergeAll([event("r", "serverResponse", 1, { serverResponse: json({}) })]);
    expect(tabForRecord(record as RecordedRequest, "originalRequest")).toBe("serverResponse");
    expect(tabForRecord(record as RecordedRequest, "serverResponse")).toBe("serverResponse");
  });
});

describe("multimodal view", () => {
  it("joins a request and a cache hit of one call", () => {
    const view = multimodalView([
      json({ callId: " c1 ", stage: "request", capability: "image", request: { q: 1 } }),
      json({ callId: "c1", stage: "cacheHit", capability: "other", result: { text: "cat" } }),
      { text: '{"stage":"response","status":200,"response":"ok"}' },
      { text: "not json", truncated: true },
    ]);
    expect(view.json).toEqual([
      { index: 1, callId: " c1 ", capability: "image", request: { q: 1 }, response: { source: "cache", body: { text: "cat" } } },
      { index: 2, response: { status: 200, body: "ok" } },
      { index: 3, payload: "not json" },
    ]);
    expect(view.truncated).toBe(true);
    expect(view.byteLength).toBe(new TextEncoder().encode(view.text ?? "").length);
  });
});

describe("search view", () => {
  it("groups results by the providers named in the response, in order, with their own citations", () => {
    const view = searchView([
      json({
        round: 1,
        toolCallId: "t1",
        request: { query: "q" },
        response: {
          provider: "exa, brave",
          query: "q",
          results: [
            { source: "brave", url: "https://b/1" },
            { source: "exa", url: "https://e/1" },
            { provider: "exa", url: "https://e/2" },
          ],
          citations: [" https://e/2 ", "https://b/1", "https://other"],
        },
      }),
      json({ error: "quota" }),
      json(7),
    ]);
    const items = view.json as Record<string, unknown>[];
    const sources = (items[0]?.response as { sources: { source: string; resultCount: number; citations?: string[] }[] }).sources;
    expect(sources.map((s) => [s.source, s.resultCount, s.citations])).toEqual([
      ["exa", 2, ["https://e/2"]],
      ["brave", 1, ["https://b/1"]],
    ]);
    expect(items[1]).toEqual({ index: 2, error: "quota" });
    expect(items[2]).toEqual({ index: 3, payload: 7 });
  });

  it("names one group after the provider, else unknown, when there are no results", () => {
    const view = searchView([json({ response: { provider: 42, results: [] } })]);
    const sources = ((view.json as Record<string, unknown>[])[0]?.response as { sources: { source: string }[] }).sources;
    expect(sources).toEqual([{ source: "unknown", resultCount: 0, results: [] }]);
  });
});

describe("display helpers", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024, "1.0 MB"],
  ])("size %d is %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [undefined, "neutral"],
    [101, "neutral"],
    [204, "success"],
    [302, "redirect"],
    [404, "error"],
    [503, "error"],
  ])("status %s is %s", (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });

  it("prints json with two spaces, else the text", () => {
    expect(payloadBody({ json: { a: 1 }, text: "raw" })).toBe('{\n  "a": 1\n}');
    expect(payloadBody({ text: "raw" })).toBe("raw");
  });
});
