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
