import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvbench  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line('markers', 'slow: a test of minutes; started before the others')


def pytest_collection_modifyitems(config, items):
    # The longest tests start first, so that with several workers none is
    # left alone at the end with a long test.
    items.sort(key=lambda item: item.get_closest_marker('slow') is None)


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
