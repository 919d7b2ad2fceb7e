"""Shared fixtures of the end-to-end tests: the server binary and free ports."""
import os
import socket

import pytest

from standins import common

OPENAI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standins", "openai_server.py")


@pytest.fixture(scope="session")
def build_dir():
    return os.environ["TAVREL_BUILD_DIR"]


@pytest.fixture(scope="session")
def server_binary(build_dir):
    return os.path.join(build_dir, "bin", "tavrel-server")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def openai():
    """The OpenAI stand-in on a free port, for one test."""
    with common.Running(OPENAI) as s:
        yield s
