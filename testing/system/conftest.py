import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The helpers' asserts explain themselves as the tests' do.
pytest.register_assert_rewrite('kvbench', 'kvlog', 'kvmenu')
import kvbench  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line('markers', 'slow(seconds): a long test (about how long it takes on a busy two-core '
                            'machine); the longest start first')


def pytest_collection_modifyitems(config, items):
    # The longest tests start first, so that with several workers none is
    # left alone at the end with a long test.
    def weight(item):
        m = item.get_closest_marker('slow')
        return -(m.args[0] if m and m.args else 0)
    items.sort(key=weight)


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
