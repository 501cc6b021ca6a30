import { describe, expect, it } from "vitest";
import { errorText } from "./errorText";

const selfRef: Record<string, unknown> = { code: "E1" };
selfRef.error = selfRef;

const namedOnly = new Error("");
namedOnly.name = "AbortError";

describe("errorText", () => {
  it.each<[string, unknown, string]>([
    ["trims a text", "  broken pipe \n", "broken pipe"],
    ["empty text gives the fallback", "   ", "Unknown error"],
    ["[object Object] gives the fallback", "[object Object]", "Unknown error"],
    ["number", 42, "42"],
    ["boolean", false, "false"],
    ["big integer", 10n, "10"],
    ["null", null, "Unknown error"],
    ["undefined", undefined, "Unknown error"],
    ["error message", new Error(" disk full "), "disk full"],
    ["error with an empty message gives its name", namedOnly, "AbortError"],
    ["message with a numeric code", { message: "denied", code: 5 }, "denied (code: 5)"],
    ["inner error object with a status", { error: { message: "not here" }, status: 404 }, "not here (status: 404)"],
    ["codes in field order", { detail: "bad", type: "x", statusCode: 400, code: "E" }, "bad (code: E, statusCode: 400, type: x)"],
    ["first main field that gives a text wins", { message: "  ", error: "", reason: "gone" }, "gone"],
    ["code alone is shown as JSON", { code: "E42" }, '{"code":"E42"}'],
    ["an object that refers to itself does not loop", selfRef, "Unknown error"],
    ["an empty object is its JSON text", {}, "{}"],
    ["non-text codes are skipped", { message: "m", code: { nested: 1 }, status: null }, "m"],
  ])("%s", (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });

  it("uses the caller's fallback", () => {
    expect(errorText(null, "fetch failed")).toBe("fetch failed");
  });
});
