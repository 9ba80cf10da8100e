// Cuts a byte stream into lines, and keeps the end of another one within a bound.

/** Calls `onLine` with each complete line (without its line feed); a longer line is cut off. */
export class LineSplitter {
  private pending = "";
  private discarding = false;

  constructor(
    private readonly onLine: (line: string) => void,
    private readonly maxLineLength = 64 * 1024 * 1024,
  ) {}

  push(chunk: string): void {
    let text = this.pending + chunk;
    this.pending = "";
    for (;;) {
      const end = text.indexOf("\n");
      if (end < 0) break;
      const line = text.slice(0, end);
      text = text.slice(end + 1);
      if (this.discarding) {
        this.discarding = false;
        continue;
      }
      this.onLine(line);
    }
    if (text.length > this.maxLineLength) {
      this.discarding = true;
      text = "";
    }
    this.pending = text;
  }
}

/** The last `limit` characters written to it: a child's standard error, drained so it never fills. */
export class BoundedTail {
  private text = "";

  constructor(private readonly limit = 64 * 1024) {}

  push(chunk: string): void {
    this.text += chunk;
    if (this.text.length > 2 * this.limit) this.text = this.text.slice(-this.limit);
  }

  toString(): string {
    return this.text.length > this.limit ? this.text.slice(-this.limit) : this.text;
  }
}
