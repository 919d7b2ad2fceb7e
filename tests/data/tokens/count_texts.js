// Counts tokens of texts with OpenAI's tokenizer (the npm package `tiktoken`),
// for the tests that compare our counts with it.
//   node count_texts.js <unpacked package> <JSON file: array of texts> <encoding>...
// Prints {"<encoding>": [count per text], ...}.
const fs = require("fs");
const path = require("path");
const [pkg, file, ...encodings] = process.argv.slice(2);
const { get_encoding } = require(path.resolve(pkg, "tiktoken.cjs"));
const texts = JSON.parse(fs.readFileSync(file, "utf8"));
const out = {};
for (const name of encodings) {
  const enc = get_encoding(name);
  out[name] = texts.map((t) => enc.encode_ordinary(t).length);
  enc.free();
}
process.stdout.write(JSON.stringify(out));
