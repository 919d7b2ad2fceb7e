// Writes counts.json: the tokens OpenAI's tokenizer (the npm package
// `tiktoken`, run under node) gives for every file of corpus/, per encoding,
// and the encoding it picks for a few model names. Run once; the result is
// committed and the tests compare our tokenizer against it.
//   node tests/data/tokens/make_counts.js <build>/tiktoken-npm
const fs = require("fs");
const path = require("path");
const pkg = process.argv[2];
if (!pkg) throw new Error("usage: node make_counts.js <unpacked tiktoken package>");
const tiktoken = require(path.resolve(pkg, "tiktoken.cjs"));
const version = JSON.parse(fs.readFileSync(path.resolve(pkg, "package.json"), "utf8")).version;

const encodings = ["r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base"];
const models = ["gpt-3.5-turbo", "gpt-3.5-turbo-16k", "gpt-4", "gpt-4o", "gpt-4o-mini", "o1", "text-davinci-003",
                "text-davinci-edit-001", "davinci", "code-davinci-002", "text-embedding-ada-002"];

const corpus = path.join(__dirname, "corpus");
const out = { tiktoken: version, models: {}, files: {} };
for (const m of models) {
  const enc = tiktoken.encoding_for_model(m);
  out.models[m] = enc.name;
  enc.free();
}
for (const file of fs.readdirSync(corpus).sort()) {
  const text = fs.readFileSync(path.join(corpus, file), "utf8");
  out.files[file] = {};
  for (const name of encodings) {
    const enc = tiktoken.get_encoding(name);
    const tokens = Array.from(enc.encode_ordinary(text));
    out.files[file][name] = { count: tokens.length, tokens };
    enc.free();
  }
}
fs.writeFileSync(path.join(__dirname, "counts.json"), JSON.stringify(out) + "\n");
