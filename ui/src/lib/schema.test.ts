import { describe, expect, it } from "vitest";
import { previewListSchema, workspaceListSchema } from "./schema";

const preview = {
  slug: "s1",
  id: "p1",
  workspace: "/w",
  title: "App",
  kind: "server",
  port: 5173,
  share_id: null,
  share_code: null,
  share_expires_at_ms: null,
  created_at_ms: 1,
};

describe("answer shapes", () => {
  it("accept a well-formed preview list and keep only the known fields", () => {
    const parsed = previewListSchema({ previews: [{ ...preview, extra: 1 }], tunnel_url: null });
    expect(parsed).toEqual({ previews: [preview], tunnel_url: null });
  });

  it.each<[string, unknown, string]>([
    ["a kind outside the two", { previews: [{ ...preview, kind: "dir" }], tunnel_url: null }, 'previews[0].kind: expected "server" | "file", got string'],
    ["a missing port", { previews: [{ ...preview, port: undefined }], tunnel_url: null }, "previews[0].port: expected number, got undefined"],
    ["a port as text", { previews: [{ ...preview, port: "5173" }], tunnel_url: null }, "previews[0].port: expected number, got string"],
    ["no list", { tunnel_url: null }, "previews: expected array, got undefined"],
    ["not an object", [], "value: expected object, got array"],
  ])("name the first mismatch: %s", (_name, value, message) => {
    expect(() => previewListSchema(value)).toThrow(message);
  });

  it("read the workspace list", () => {
    const value = { workspaces: [{ path: "/w", is_default: true, is_builtin: false }], default_workspace: "/w" };
    expect(workspaceListSchema(value)).toEqual(value);
    expect(() => workspaceListSchema({ ...value, default_workspace: null })).toThrow("default_workspace: expected string, got null");
  });
});
