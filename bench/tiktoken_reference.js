// The reference for bench_tokens.sh: OpenAI's tokenizer as the npm package
// `tiktoken` (its WebAssembly build) counts cl100k tokens of the same text.
//   node tiktoken_reference.js <unpacked package> <text file>
const fs = require("fs");
const path = require("path");
const [pkg, file] = process.argv.slice(2);
const { get_encoding } = require(path.resolve(pkg, "tiktoken.cjs"));
const text = fs.readFileSync(file, "utf8");
const bytes = Buffer.byteLength(text, "utf8");
const enc = get_encoding("cl100k_base");
let tokens = enc.encode_ordinary(text).length;  // warm-up
const runs = 3;
const start = process.hrtime.bigint();
for (let i = 0; i < runs; i++) tokens = enc.encode_ordinary(text).length;
const seconds = Number(process.hrtime.bigint() - start) / 1e9 / runs;
console.log(JSON.stringify({ tokens, mb_per_s: bytes / 1e6 / seconds, ms_per_run: seconds * 1000 }));
enc.free();
