import pytest

from harness import FakeHome, Service


@pytest.fixture
def home(tmp_path):
    return FakeHome(tmp_path / "home")


@pytest.fixture
def start_service(home):
    """Starts the service in the test's fake home; every one is ended afterwards."""
    started = []

    def start(*args):
        service = Service(home, args)
        started.append(service)
        return service

    yield start
    for service in started:
        service.close()


@pytest.fixture
def service(start_service):
    return start_service()


# For tables of cases that start nothing and leave nothing behind: one service
# per test module instead of one per case.
@pytest.fixture(scope="module")
def shared_home(tmp_path_factory):
    return FakeHome(tmp_path_factory.mktemp("shared") / "home")


@pytest.fixture(scope="module")
def shared_service(shared_home):
    service = Service(shared_home)
    yield service
    service.close()
