import pytest

from harlix_server import HarlixServer


@pytest.fixture
def make_server(tmp_path_factory):
    """Factory: make_server(mode="api", env={...}) starts a fresh harlix; all are stopped at teardown."""
    started = []

    def make(mode="both", env=None, args=(), start=True, **kw):
        server = HarlixServer(tmp_path_factory.mktemp("harlix"), mode=mode, env=env, args=args, **kw)
        started.append(server)
        return server.start() if start else server

    yield make
    failures = []
    for s in started:
        try:
            s.stop()
        except AssertionError as e:  # a sanitizer report: stop the others first
            failures.append(str(e))
    assert not failures, "\n".join(failures)


@pytest.fixture(scope="module")
def api_server(tmp_path_factory):
    """One API-only harlix shared by a module's tests."""
    with HarlixServer(tmp_path_factory.mktemp("harlix-api"), mode="api") as server:
        yield server
