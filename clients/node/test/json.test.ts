// The reader of the sidecars' lines: standard JSON and the number words.
import { test } from "node:test";
import * as assert from "node:assert/strict";

import { JsonSyntaxError, parseSidecarJson } from "../src";

test("the number words are read as numbers, at any depth and nowhere inside a text", () => {
  const cases: Array<[string, unknown]> = [
    ['{"a": NaN}', { a: NaN }],
    ["[Infinity, -Infinity, 1.5, -0.0, 1e+16, 5e-324]", [Infinity, -Infinity, 1.5, -0, 1e16, 5e-324]],
    ['{"id": [NaN, {"x": -Infinity}], "t": "NaN Infinity \\" NaN"}', { id: [NaN, { x: -Infinity }], t: 'NaN Infinity " NaN' }],
    ['  {"e": "\\u00e9\\ud83d\\ude00\\\\", "n": null, "b": [true, false]}  ', { e: "é😀\\", n: null, b: [true, false] }],
    ["{}", {}],
    ["[]", []],
    ['"text"', "text"],
  ];
  for (const [line, value] of cases) assert.deepEqual(parseSidecarJson(line), value, line);
});

test("a key named __proto__ is an ordinary member", () => {
  const value = parseSidecarJson('{"__proto__": {"polluted": NaN}}') as Record<string, unknown>;
  assert.equal(Object.getPrototypeOf(value), Object.prototype);
  assert.deepEqual(Object.keys(value), ["__proto__"]);
  assert.equal(({} as Record<string, unknown>).polluted, undefined);
});

test("anything else is a JsonSyntaxError", () => {
  for (const line of ["", "nan", "{", '{"a": NaN', "[1,]", "NaN NaN", "-NaN", "{'a': 1}", '"open', '{"a" 1}', "01", "Infinit"]) {
    assert.throws(() => parseSidecarJson(line), JsonSyntaxError, line);
  }
});
