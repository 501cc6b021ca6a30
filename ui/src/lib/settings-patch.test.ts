import { describe, expect, it, vi } from "vitest";
import { diffSettings, saveSettingsChanges } from "./settings-patch";

describe("diffSettings", () => {
  const cases: Array<[string, Record<string, unknown>, Record<string, unknown>, unknown[]]> = [
    ["unchanged settings give an empty patch", { a: 1, b: { c: [1, 2] } }, { a: 1, b: { c: [1, 2] } }, []],
    ["a new key is added", { a: 1 }, { a: 1, b: { x: true } }, [{ op: "add", path: "/b", value: { x: true } }]],
    ["a dropped key is removed", { a: 1, b: 2 }, { a: 1 }, [{ op: "remove", path: "/b" }]],
    ["a key set to undefined is removed", { a: 1, b: 2 }, { a: 1, b: undefined }, [{ op: "remove", path: "/b" }]],
    ["an undefined key that was absent gives nothing", { a: 1 }, { a: 1, b: undefined }, []],
    ["keys are escaped ~ first, then /", { "a/b~c": 1 }, { "a/b~c": 2 }, [{ op: "add", path: "/a~1b~0c", value: 2 }]],
    [
      "one changed array element replaces the whole array",
      { list: [1, 2, 3] },
      { list: [1, 9, 3] },
      [{ op: "add", path: "/list", value: [1, 9, 3] }],
    ],
    [
      "an object replaced by a text is one add",
      { tunnel: { provider: "ngrok" } },
      { tunnel: "off" },
      [{ op: "add", path: "/tunnel", value: "off" }],
    ],
    [
      "nested changes carry the full path",
      { remote: { channels: { tg: { agent_id: "codex" } } } },
      { remote: { channels: { tg: { agent_id: "claude", profile_id: "p1" } } } },
      [
        { op: "add", path: "/remote/channels/tg/agent_id", value: "claude" },
        { op: "add", path: "/remote/channels/tg/profile_id", value: "p1" },
      ],
    ],
    [
      "old keys come first in their order, then new keys",
      { z: 1, a: 1, m: 1 },
      { n: 2, m: 2, z: 2 },
      [
        { op: "add", path: "/z", value: 2 },
        { op: "remove", path: "/a" },
        { op: "add", path: "/m", value: 2 },
        { op: "add", path: "/n", value: 2 },
      ],
    ],
    ["NaN equals NaN", { n: Number.NaN }, { n: Number.NaN }, []],
    ["+0 differs from -0", { n: 0 }, { n: -0 }, [{ op: "add", path: "/n", value: -0 }]],
    ["null to object is one add", { a: null }, { a: { b: 1 } }, [{ op: "add", path: "/a", value: { b: 1 } }]],
    ["an array replaced by an object is one add", { a: [1] }, { a: { 0: 1 } }, [{ op: "add", path: "/a", value: { 0: 1 } }]],
    ["the empty key has the path /", { "": 1 }, { "": 2 }, [{ op: "add", path: "/", value: 2 }]],
  ];
  it.each(cases)("%s", (_name, before, after, patch) => {
    expect(diffSettings(before, after)).toEqual(patch);
  });

  it.each([
    ["array", [], {}],
    ["null", {}, null],
    ["text", "x", {}],
    ["number", {}, 3],
  ])("rejects a non-object root (%s)", (_name, before, after) => {
    expect(() => diffSettings(before, after)).toThrow("settings must remain a JSON object");
  });

  it("does not change its inputs", () => {
    const before = { a: { b: [1] } };
    const after = { a: { b: [2] }, c: 1 };
    diffSettings(before, after);
    expect(before).toEqual({ a: { b: [1] } });
    expect(after).toEqual({ a: { b: [2] }, c: 1 });
  });
});

describe("saveSettingsChanges", () => {
  it("sends the patch as save_settings' patch argument, even when empty", async () => {
    const invoke = vi.fn().mockResolvedValue({ settings: { a: 2 }, revision: "r" });
    await expect(saveSettingsChanges({ a: 1 }, { a: 2 }, invoke)).resolves.toEqual({ settings: { a: 2 }, revision: "r" });
    await saveSettingsChanges({ a: 1 }, { a: 1 }, invoke);
    expect(invoke.mock.calls).toEqual([
      ["save_settings", { patch: [{ op: "add", path: "/a", value: 2 }] }],
      ["save_settings", { patch: [] }],
    ]);
  });
});
