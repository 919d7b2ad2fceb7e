"""What each answer sent, received and cost, end to end: the real server with
the OpenAI or Anthropic stand-in behind it, the line under the answer and the
session's total in the terminal (tmux) and on the page (headless Chromium)."""
import os

import pytest

from standins import common
from test_terminal_client import Setup, Terminal

HERE = os.path.dirname(os.path.abspath(__file__))
ANTHROPIC = os.path.join(HERE, "standins", "anthropic_server.py")

# Prices of config.py win over the built-in ones; the stand-ins' model names
# are real ones, so that the built-in table would price them too.
ANTHROPIC_CONFIG = '''
from tavreldev import TavrelConfig, Models, Anthropic
config = TavrelConfig(models=Models(default=Anthropic(model="claude-sonnet-4-5", api_base="{url}")),
                      model_prices={{"claude-sonnet-4-5": {{"input": 3, "output": 15, "cache_read": 0.3,
                                                          "cache_write": 3.75}}}})
'''
OPENAI_CONFIG = '''
from tavreldev import TavrelConfig, Models, OpenAI, OpenAIServerInfo
config = TavrelConfig(models=Models(default=OpenAI(model="gpt-4o", include_usage=True,
                                                   openai_server_info=OpenAIServerInfo(api_base="{url}/v1"))))
'''

# The answer and its title, two calls whose counts the entry sums.
ANTHROPIC_REPLIES = [
    {"kind": "chat", "text": "Hello there, friend.", "output_tokens": 300,
     "usage": {"input_tokens": 100, "cache_read_input_tokens": 1800, "cache_creation_input_tokens": 200}},
    {"kind": "chat", "text": "Greeting", "output_tokens": 12, "usage": {"input_tokens": 20}},
]
OPENAI_REPLIES = [
    {"kind": "chat", "deltas": [{"role": "assistant", "content": ""}, {"content": "Hello there, "},
                                {"content": "friend."}],
     "usage": {"prompt_tokens": 2000, "completion_tokens": 300, "cached_tokens": 1800}},
    {"kind": "message", "content": "Greeting", "usage": {"prompt_tokens": 100, "completion_tokens": 12}},
]

BACKENDS = {
    # 2,120 sent (2,000 of them cached), 312 received at Claude Sonnet's prices.
    "anthropic": (ANTHROPIC_CONFIG, ANTHROPIC_REPLIES, "Tokens: 2.1k sent, 312 received (2.0k cached), $0.0063",
                  "4.2k sent, 624 received (4.0k cached), $0.01"),
    # 2,100 sent (1,800 cached), 312 received at GPT-4o's prices.
    "openai": (OPENAI_CONFIG, OPENAI_REPLIES, "Tokens: 2.1k sent, 312 received (1.8k cached), $0.0061",
               "4.2k sent, 624 received (3.6k cached), $0.01"),
}


class UsageSetup(Setup):
    def __init__(self, build_dir, tmp_path, backend):
        super().__init__(build_dir, tmp_path)
        self.anthropic = common.Running(ANTHROPIC)
        config, self.replies, self.line, self.total = BACKENDS[backend]
        self.standin = self.anthropic if backend == "anthropic" else self.openai
        (self.home / ".tavrel" / "config.py").write_text(config.format(url=self.standin.url))
        self.client_env["ANTHROPIC_API_KEY"] = "sk-ant-usage"

    def close(self):
        super().close()
        self.anthropic.stop()


@pytest.fixture(params=sorted(BACKENDS))
def setup(request, build_dir, tmp_path):
    s = UsageSetup(build_dir, tmp_path, request.param)
    yield s
    s.close()


def test_the_terminal_shows_each_answers_tokens_and_cost_and_the_session_total(setup):
    terminal = Terminal(setup, env={"NO_COLOR": "1"})
    try:
        terminal.wait_for(r"^Ask a question")
        terminal.wait_idle()
        for question, total in (("Say hello", setup.line[len("Tokens: "):]), ("Again", setup.total)):
            setup.standin.script(setup.replies)
            terminal.type(question)
            terminal.wait_for(r"^ +Hello there, friend\.$")
            terminal.wait_for(r"^ +" + pattern(setup.line) + " · session: " + pattern(total) + "$")
            terminal.wait_idle()
        assert "sk-ant-usage" not in terminal.screen()
    finally:
        terminal.close()


def test_the_terminal_marks_counts_of_its_own_as_estimated(build_dir, tmp_path):
    # OpenAI-compatible servers outside OpenAI's API are not asked for counts.
    s = UsageSetup(build_dir, tmp_path, "openai")
    (s.home / ".tavrel" / "config.py").write_text(OPENAI_CONFIG.replace("include_usage=True,", "")
                                                  .format(url=s.openai.url))
    terminal = Terminal(s, env={"NO_COLOR": "1"})
    try:
        terminal.wait_for(r"^Ask a question")
        terminal.wait_idle()
        s.openai.script([{**OPENAI_REPLIES[0], "usage": None}, {"kind": "message", "content": "Greeting"}])
        terminal.type("Say hello")
        terminal.wait_for(r"^ +Tokens: ~\d+ sent, ~\d+ received, \$0\.\d{4} \(estimated\) · session: ~\d+ sent")
        bodies = [r["body"] for r in s.openai.requests() if r["path"].endswith("/chat/completions")]
        assert not any("stream_options" in b for b in bodies)
    finally:
        terminal.close()
        s.close()


def pattern(text):
    return "".join("\\" + c if c in ".()$~" else c for c in text)


def test_the_page_shows_each_answers_tokens_and_the_session_total(setup, tmp_path):
    web_client = pytest.importorskip("test_web_client")
    web = web_client.WebClient(setup)
    driver = web_client.new_browser(tmp_path)
    try:
        page = web_client.Page(driver, web.url)
        setup.standin.script(setup.replies)
        page.ask("Say hello")
        page.wait_text("#history .entry .usage", "^" + pattern(setup.line) + "$")
        page.wait_text("#session-usage", "^Session: " + pattern(setup.line[len("Tokens: "):]) + "$")
        page.idle()
        setup.standin.script(setup.replies)
        page.ask("Again")
        page.wait_text("#session-usage", "^Session: " + pattern(setup.total) + "$")
        assert len(page.all("#history .entry .usage")) == 2
        driver.save_screenshot(str(tmp_path / "usage.png"))
    finally:
        driver.quit()
        assert web.close() == 0, web.process.stderr.read()
