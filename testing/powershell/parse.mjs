// The PowerShell parse gate. The desktop tests write every PowerShell text
// the console sends to a Windows device, as sent (quoting and wrappers
// included); each is parsed here with the PowerShell grammar. A text fails
// on a syntax error or a missing node, on a single-quoted string that
// PowerShell would end early (it also ends one at U+2018 to U+201B, which
// the grammar takes for plain characters), on such a quote character
// outside a string, and when a value that must reach PowerShell as a string
// literal is not among the text's literals. Texts carried inside others
// are parsed too: an -EncodedCommand argument, and the script a wrapper
// writes to the program it starts. Broken copies must fail, or the gate
// itself is broken.
//
// Usage: node parse.mjs PATH-OF-quarrix_desktop_test
//        node parse.mjs --files FILE...   (PowerShell files of the tree)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import v8 from 'node:v8';
import { Parser, Language, Query } from 'web-tree-sitter';

// The characters PowerShell's tokenizer takes for single quotes, and the
// quotes it knows beyond the grammar's two (U+201C to U+201E are double).
const SINGLE = new Set(["'", '\u2018', '\u2019', '\u201a', '\u201b']);
const UNKNOWN_QUOTES = /[\u2018-\u201e]/gu;
// The only line owner SSH sends to a Windows device, and cmd.exe's limit.
const COMMAND_LINE =
  /^powershell\.exe -NoProfile -NonInteractive -OutputFormat Text -EncodedCommand ([A-Za-z0-9+/]+=*)$/;
const MAX_COMMAND_LINE = 8191;
const ENCODED = /-EncodedCommand"? "?([A-Za-z0-9+/]+=*)/;

const codePoint = (c) => 'U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
const decode = (b64) => Buffer.from(b64, 'base64').toString('utf16le');

// The grammar's WebAssembly, compiled only by the baseline compiler: the
// optimising one spends ten seconds on it at exit, for nothing here.
v8.setFlagsFromString('--liftoff-only');
const require = createRequire(import.meta.url);
await Parser.init();
const parser = new Parser();
const language = await Language.load(
  require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'),
);
parser.setLanguage(language);
const verbatimStrings = new Query(language, '(verbatim_string_characters) @string');

function where(text, index) {
  const before = text.slice(0, index);
  const line = before.split('\n').length;
  const column = index - before.lastIndexOf('\n');
  return `${line}:${column} near ${JSON.stringify(text.slice(index, index + 60))}`;
}

// The value PowerShell gives a single-quoted string (the grammar's token,
// quotes included): a quote character followed by another stands for the
// second; a lone one ends the string.
function verbatimValue(token) {
  const inner = [...token.slice(1, -1)];
  let value = '';
  for (let i = 0; i < inner.length; i++) {
    if (SINGLE.has(inner[i])) {
      if (!SINGLE.has(inner[i + 1])) return { early: inner[i] };
      i++;
    }
    value += inner[i];
  }
  return { value };
}

// Parses one text; returns its problems, its literal values and the texts
// it carries.
function check(text) {
  const problems = [];
  const literals = [];
  const carried = [];
  const tree = parser.parse(text);
  const root = tree.rootNode;
  const errors = (node) => {
    if (node.isMissing) {
      problems.push(`missing ${node.type || 'token'} at ${where(text, node.startIndex)}`);
    } else if (node.isError) {
      problems.push(`syntax error at ${where(text, node.startIndex)}`);
    } else {
      for (const child of node.children) if (child.hasError || child.isMissing) errors(child);
    }
  };
  if (root.hasError) errors(root);
  for (const { node } of verbatimStrings.captures(root)) {
    const { value, early } = verbatimValue(node.text);
    if (early !== undefined) {
      problems.push(
        `PowerShell ends this string at ${codePoint(early)}: ${where(text, node.startIndex)}`,
      );
      continue;
    }
    literals.push(value);
    const encoded = ENCODED.exec(value);
    if (encoded) carried.push(['-EncodedCommand', decode(encoded[1])]);
    if (text.slice(0, node.startIndex).endsWith('.GetBytes(')) carried.push(['input', value]);
  }
  // Quote characters the grammar reads as plain ones: fine inside a
  // single-quoted string (checked above) or a comment, and single ones
  // inside a double-quoted string; anywhere else PowerShell reads a quote.
  for (const m of text.matchAll(UNKNOWN_QUOTES)) {
    let node = root.descendantForIndex(m.index);
    let fine = false;
    for (; node && !fine; node = node.parent) {
      fine = node.type === 'verbatim_string_characters' || node.type === 'comment' ||
        (node.type === 'expandable_string_literal' && SINGLE.has(m[0]));
    }
    if (!fine) problems.push(`PowerShell reads ${codePoint(m[0])} as a quote: ${where(text, m.index)}`);
  }
  tree.delete();
  return { problems, literals, carried };
}

// Every problem of one manifest entry: its texts, what they carry, and the
// literals it expects.
function checkEntry(entry, read) {
  const problems = [];
  const queue = [];
  if (entry.line !== undefined) {
    const line = read(entry.line);
    const m = COMMAND_LINE.exec(line);
    if (line.length > MAX_COMMAND_LINE) {
      problems.push(`command line of ${line.length} characters, over ${MAX_COMMAND_LINE}`);
    }
    if (!m) problems.push(`unexpected command line: ${line.slice(0, 120)}`);
    else queue.push(['command line', decode(m[1])]);
  }
  if (entry.script !== undefined) queue.push(['script', read(entry.script)]);
  const literals = new Set();
  let texts = 0;
  while (queue.length > 0) {
    const [label, text] = queue.shift();
    if (++texts > 16) {
      problems.push('too many nested texts');
      break;
    }
    const got = check(text);
    for (const p of got.problems) problems.push(`${label}: ${p}`);
    for (const l of got.literals) literals.add(l);
    for (const [what, inner] of got.carried) queue.push([`${label} > ${what}`, inner]);
  }
  for (const want of entry.literals) {
    if (!literals.has(want)) problems.push(`no string literal equals ${JSON.stringify(want)}`);
  }
  return { problems, texts };
}

// PowerShell files kept in the tree (installer scripts, collectors): each
// parsed as it is, and a copy without its last closing brace must fail.
function mainFiles(files) {
  let failed = 0;
  let texts = 0;
  const read = (name) => fs.readFileSync(name, 'utf8');
  for (const file of files) {
    const got = checkEntry({ name: file, script: file, literals: [] }, read);
    texts += got.texts;
    if (got.problems.length > 0) {
      failed++;
      console.log(`FAIL ${file}\n  ${got.problems.join('\n  ')}`);
    }
    const text = read(file);
    const i = text.lastIndexOf('}');
    if (i < 0) continue;
    const broken = checkEntry({ name: file, script: file, literals: [] },
      () => text.slice(0, i) + text.slice(i + 1));
    if (broken.problems.length === 0) {
      failed++;
      console.log(`FAIL the gate passed ${file} without its last closing brace`);
    }
  }
  console.log(`powershell parse gate: ${files.length} files, ${texts} texts; ${failed} failed`);
  return failed === 0 && files.length > 0 ? 0 : 1;
}

function main() {
  if (process.argv[2] === '--files') return mainFiles(process.argv.slice(3));
  const program = process.argv[2];
  if (!program) throw new Error('usage: node parse.mjs PATH-OF-quarrix_desktop_test');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarrix-powershell-'));
  try {
    const out = execFileSync(program, ['--gtest_filter=PowerShellTexts.WrittenForTheParseGate'], {
      env: { ...process.env, QUARRIX_POWERSHELL_TEXTS: dir },
      encoding: 'utf8',
    });
    if (!out.includes('[  PASSED  ] 1 test')) throw new Error(`the texts were not written:\n${out}`);
    const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
    const manifest = JSON.parse(read('manifest.json'));
    let failed = 0;
    let texts = 0;
    for (const entry of manifest) {
      const got = checkEntry(entry, read);
      texts += got.texts;
      if (got.problems.length > 0) {
        failed++;
        console.log(`FAIL ${entry.name}\n  ${got.problems.join('\n  ')}`);
      }
    }

    // Broken copies: a lost closing brace, and a quote no longer doubled.
    const withBrace = manifest.find((e) => e.script && read(e.script).includes('}'));
    const withQuote = manifest.find((e) => e.script && read(e.script).includes('\u2019\u2019'));
    const broken = [
      ['a script without its last closing brace', withBrace, (t) => {
        const i = t.lastIndexOf('}');
        return t.slice(0, i) + t.slice(i + 1);
      }],
      ['a literal whose U+2019 is no longer doubled', withQuote, (t) =>
        t.replace('\u2019\u2019', '\u2019')],
    ];
    for (const [what, entry, breakIt] of broken) {
      if (entry === undefined) {
        failed++;
        console.log(`FAIL no text to make ${what} from`);
        continue;
      }
      const copy = { ...entry, line: undefined };
      const got = checkEntry(copy, (name) => (name === entry.script ? breakIt(read(name)) : read(name)));
      if (got.problems.length === 0) {
        failed++;
        console.log(`FAIL the gate passed ${what} (${entry.name})`);
      }
    }
    console.log(
      `powershell parse gate: ${manifest.length} commands, ${texts} texts, ` +
        `${broken.length} broken copies refused; ${failed} failed`,
    );
    return failed === 0 ? 0 : 1;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

process.exitCode = main();
