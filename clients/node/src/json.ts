// The sidecars' JSON: standard JSON plus the bare words NaN, Infinity and -Infinity, which the
// sidecars write for numbers that are not finite (JSON.parse refuses them).

/** A JSON value as the sidecars write it. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** Thrown for a text that is not one JSON value. */
export class JsonSyntaxError extends Error {
  constructor(message: string, readonly position: number) {
    super(`${message} at position ${position}`);
    this.name = "JsonSyntaxError";
  }
}

const WORDS: ReadonlyArray<[string, Json]> = [
  ["true", true],
  ["false", false],
  ["null", null],
  ["NaN", NaN],
  ["Infinity", Infinity],
  ["-Infinity", -Infinity],
];
const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const MAX_DEPTH = 4096;

class Reader {
  private at = 0;
  constructor(private readonly text: string) {}

  document(): Json {
    const value = this.value(0);
    this.skipSpace();
    if (this.at !== this.text.length) this.fail("unexpected text after the value");
    return value;
  }

  private fail(message: string): never {
    throw new JsonSyntaxError(message, this.at);
  }

  private skipSpace(): void {
    const t = this.text;
    while (this.at < t.length) {
      const c = t.charCodeAt(this.at);
      if (c !== 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) break;
      ++this.at;
    }
  }

  private value(depth: number): Json {
    if (depth > MAX_DEPTH) this.fail("nesting too deep");
    this.skipSpace();
    const c = this.text[this.at];
    if (c === "{") return this.object(depth);
    if (c === "[") return this.array(depth);
    if (c === '"') return this.string();
    for (const [word, value] of WORDS) {
      if (this.text.startsWith(word, this.at)) {
        this.at += word.length;
        return value;
      }
    }
    NUMBER.lastIndex = this.at;
    const match = NUMBER.exec(this.text);
    if (match === null) this.fail(c === undefined ? "unexpected end of text" : `unexpected character ${JSON.stringify(c)}`);
    this.at += match[0].length;
    return Number(match[0]);
  }

  private string(): string {
    const t = this.text;
    const start = this.at;
    let i = start + 1;
    for (;;) {
      const quote = t.indexOf('"', i);
      if (quote < 0) {
        this.at = t.length;
        this.fail("unterminated text");
      }
      let backslashes = 0;
      for (let j = quote - 1; j > start && t[j] === "\\"; --j) ++backslashes;
      i = quote + 1;
      if (backslashes % 2 === 0) break;
    }
    this.at = i;
    try {
      return JSON.parse(t.slice(start, i)) as string;
    } catch {
      this.at = start;
      return this.fail("invalid text");
    }
  }

  private array(depth: number): Json[] {
    ++this.at;
    const items: Json[] = [];
    this.skipSpace();
    if (this.text[this.at] === "]") {
      ++this.at;
      return items;
    }
    for (;;) {
      items.push(this.value(depth + 1));
      this.skipSpace();
      const c = this.text[this.at++];
      if (c === "]") return items;
      if (c !== ",") {
        --this.at;
        this.fail("expected ',' or ']'");
      }
    }
  }

  private object(depth: number): { [key: string]: Json } {
    ++this.at;
    const members: { [key: string]: Json } = {};
    this.skipSpace();
    if (this.text[this.at] === "}") {
      ++this.at;
      return members;
    }
    for (;;) {
      this.skipSpace();
      if (this.text[this.at] !== '"') this.fail("expected a key");
      const key = this.string();
      this.skipSpace();
      if (this.text[this.at++] !== ":") {
        --this.at;
        this.fail("expected ':'");
      }
      const value = this.value(depth + 1);
      // A key such as "__proto__" is an ordinary member, never the object's prototype.
      Object.defineProperty(members, key, { value, enumerable: true, writable: true, configurable: true });
      this.skipSpace();
      const c = this.text[this.at++];
      if (c === "}") return members;
      if (c !== ",") {
        --this.at;
        this.fail("expected ',' or '}'");
      }
    }
  }
}

/**
 * Reads one line of a sidecar's output: standard JSON, and NaN, Infinity and -Infinity as
 * numbers. Throws JsonSyntaxError for anything else.
 */
export function parseSidecarJson(text: string): Json {
  try {
    return JSON.parse(text) as Json;
  } catch {
    // Not standard JSON: the number words, or a line that is no JSON at all.
  }
  return new Reader(text).document();
}
