// The formatting helpers in Chromium, bundled on their own: sizes, counts,
// durations, countdowns and times in both languages and two time zones.
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { build } from "vite";
import { launch } from "./harness.mjs";

const src = resolve(fileURLToPath(new URL("../src", import.meta.url)));
let browser;
let code = "";

before(async () => {
  const entry = join(mkdtempSync(join(tmpdir(), "quarrix-format-")), "entry.ts");
  writeFileSync(entry, `export * from ${JSON.stringify(join(src, "format.ts"))};\nexport { setLanguage } from ${JSON.stringify(join(src, "i18n.ts"))};\n`);
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: { write: false, minify: false, lib: { entry, formats: ["iife"], name: "fmt" } },
  });
  code = out[0].output[0].code;
  browser = await launch();
});
after(() => browser?.close());

// Each case runs fmt[fn](...args) in a page of that language and zone.
async function run(lang, timezoneId, cases) {
  const context = await browser.newContext({ timezoneId, locale: lang });
  const page = await context.newPage();
  await page.addScriptTag({ content: code });
  const got = await page.evaluate(
    ([lang, cases]) => {
      fmt.setLanguage(lang);
      return cases.map(([fn, ...args]) => fmt[fn](...args));
    },
    [lang, cases],
  );
  await context.close();
  return got;
}

async function check(lang, timezoneId, table) {
  const got = await run(lang, timezoneId, table.map(([call]) => call));
  assert.deepEqual(
    got.map((g, i) => [table[i][0], g]),
    table.map(([call, want]) => [call, want]),
  );
}

describe("formatting", () => {
  test("byte counts: whole bytes below 1 KiB, then binary units with one decimal", () =>
    check("en-US", "UTC", [
      [["bytes", undefined], "—"],
      [["bytes", null], "—"],
      [["bytes", -1], "—"],
      [["bytes", Number.NaN], "—"],
      [["bytes", 0], "0 B"],
      [["bytes", 1], "1 B"],
      [["bytes", 1023], "1023 B"],
      [["bytes", 1024], "1.0 KiB"],
      [["bytes", 1536], "1.5 KiB"],
      // Rounds up into the next unit rather than reading "1024.0 KiB".
      [["bytes", 1048575], "1.0 MiB"],
      [["bytes", 1048576 * 1023.94], "1023.9 MiB"],
      [["bytes", 1.5 * 2 ** 30], "1.5 GiB"],
      [["bytes", 270553174016], "252.0 GiB"],
      [["bytes", 2 ** 70], "1024.0 EiB"],
      [["exactBytes", 1], "1 byte"],
      [["exactBytes", 1610612736], "1,610,612,736 bytes"],
      [["exactBytes", undefined], ""],
      [["count", 1234567], "1,234,567"],
      [["percent", 0.5], "50%"],
      [["percentPoints", 12.5], "12.5%"],
      [["decimal", 0.456], "0.46"],
      [["decimal", undefined], "—"],
    ]));

  test("durations and countdowns", async () => {
    const table = [
      ["duration", 0],
      ["duration", 59],
      ["duration", 60],
      ["duration", 86400],
      ["duration", 90061],
      ["duration", 3 * 86400 + 7200],
      ["duration", undefined],
      ["countdown", 1_800_000],
      ["countdown", 1_799_001],
      ["countdown", 1_799_000],
      ["countdown", 3_600_000],
      ["countdown", 59_000],
      ["countdown", -5],
    ];
    const clocks = ["30:00", "30:00", "29:59", "1:00:00", "0:59", "0:00"];
    assert.deepEqual(await run("en-US", "UTC", table), [
      "0 seconds", "59 seconds", "1 minute", "1 day", "1 day 1 hour 1 minute", "3 days 2 hours", "—", ...clocks,
    ]);
    assert.deepEqual(await run("zh-CN", "UTC", table), ["0秒钟", "59秒钟", "1分钟", "1天", "1天1小时1分钟", "3天2小时", "—", ...clocks]);
  });

  test("times in the owner's language and time zone", async () => {
    const table = [
      ["dateTime", "2026-01-10T12:00:00Z"],
      ["dateTime", 1768046400000],
      ["dateTime", "soon"],
      ["dateTime", ""],
      ["dateTime", 0],
      ["dateTime", undefined],
    ];
    assert.deepEqual(await run("en-US", "America/New_York", table), ["Jan 10, 2026, 7:00 AM", "Jan 10, 2026, 7:00 AM", "soon", "—", "—", "—"]);
    assert.deepEqual(await run("zh-CN", "Asia/Shanghai", table), ["2026年1月10日 20:00", "2026年1月10日 20:00", "soon", "—", "—", "—"]);
  });

  test("Chinese sizes keep the units and name the exact count in Chinese", () =>
    check("zh-CN", "Asia/Shanghai", [
      [["bytes", 1.5 * 2 ** 30], "1.5 GiB"],
      [["exactBytes", 1610612736], "1,610,612,736 字节"],
      [["percent", 0.75], "75%"],
    ]));
});
