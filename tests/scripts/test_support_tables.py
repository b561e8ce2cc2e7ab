"""support.net.is_loopback and support.screen's colour and point rules, as tables."""
import pytest

from support.net import is_loopback
from support.screen import color_close, point_off_box


@pytest.mark.parametrize("ip, loopback", [
    ("127.0.0.1", True),
    ("127.5.6.7", True),
    ("::1", True),
    ("::ffff:127.0.0.1", True),
    ("0.0.0.0", False),
    ("::", False),
    ("10.0.0.1", False),
    ("::ffff:10.0.0.1", False),
    ("fe80::1%eth0", False),
])
def test_is_loopback(ip, loopback):
    assert is_loopback(ip) is loopback


@pytest.mark.parametrize("first, second, close", [
    ("#000000", "#000000", True),
    ("#000000", "#080808", True),
    ("#000000", "#090000", False),
    ("#00ff00", "#00f600", False),  # the middle channel alone
    ("#102030", "#10202a", True),
    ("#102030", "#102027", False),  # the last channel alone
    ("#FFFFFF", "#f7f7f7", True),
    ("ffffff", "#ffffff", True),
    ("#12345", "#123450", False),
    ("#gggggg", "#000000", False),
    ("", "#000000", False),
], ids=lambda value: repr(value))
def test_color_close(first, second, close):
    assert color_close(first, second) is close


@pytest.mark.parametrize("box, point", [
    ((0, 0, 50, 100), (74, 50)),     # the band on the right
    ((50, 0, 50, 100), (24, 50)),    # the band on the left
    ((0, 0, 100, 30), (50, 64)),     # the band below
    ((0, 70, 100, 30), (50, 34)),    # the band above
    ((10, 10, 20, 20), (64, 50)),    # the widest of four: the right
    ((0, 0, 100, 100), None),        # the window covers the screen
    ((-5, -5, 110, 110), None),      # and more
], ids=["right", "left", "below", "above", "widest", "covered", "beyond"])
def test_point_off_box(box, point):
    found = point_off_box(100, 100, box)
    assert found == point
    if found is not None:
        x, y, width, height = box
        assert 0 <= found[0] < 100 and 0 <= found[1] < 100
        assert not (x <= found[0] < x + width and y <= found[1] < y + height)
