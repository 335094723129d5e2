import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvbench  # noqa: E402


@pytest.fixture(scope='session')
def image():
    if not os.path.exists(kvbench.DEFAULT_IMAGE):
        pytest.fail('build/korvandell.bin is missing: run make first')
    return kvbench.DEFAULT_IMAGE


@pytest.fixture
def guest(image):
    """Starts a guest with the given options; every guest is ended after the test."""
    started = []

    def start(**kw):
        g = kvbench.Guest(image=image, **kw)
        started.append(g)
        g.start()
        return g

    yield start
    for g in started:
        g.close()
