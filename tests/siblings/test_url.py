import pytest

from quenmark.exceptions import InvalidOperation
from quenmark.url import URL, InvalidURL, build_absolute_url


@pytest.mark.parametrize(
    "value, schema, host, port, path, query, fragment",
    [
        (b"https://example.com/a/b?x=1&y=2#top", b"https", b"example.com", 0, b"/a/b", b"x=1&y=2", b"top"),
        (b"http://localhost:8000", b"http", b"localhost", 8000, b"/", None, None),
        (b"HTTP://Example.com:80/", b"http", b"Example.com", 80, b"/", None, None),
        (b"http://user:pw@host:1/p", b"http", b"host", 1, b"/p", None, None),
        (b"http://[::1]:8080/x", b"http", b"[::1]", 8080, b"/x", None, None),
        (b"http://[fe80::1%25eth0]/", b"http", b"[fe80::1%25eth0]", 0, b"/", None, None),
        (b"http://host?q", b"http", b"host", 0, b"/", b"q", None),
        (b"http://host:/p", b"http", b"host", 0, b"/p", None, None),
        (b"file:///etc/hosts", b"file", b"", 0, b"/etc/hosts", None, None),
        (b"mailto:someone@example.com", b"mailto", None, 0, b"someone@example.com", None, None),
        (b"/api/items?page=2", None, None, 0, b"/api/items", b"page=2", None),
        (b"/a:b/c", None, None, 0, b"/a:b/c", None, None),
        (b"/search?q=a?b#x#y", None, None, 0, b"/search", b"q=a?b", b"x#y"),
        (b"/?", None, None, 0, b"/", b"", None),
        (b"relative/path", None, None, 0, b"relative/path", None, None),
        (b"//cdn.example.com/lib.js", None, b"cdn.example.com", 0, b"/lib.js", None, None),
        (b"#frag", None, None, 0, b"", None, b"frag"),
        (b"/caf\xc3\xa9", None, None, 0, b"/caf\xc3\xa9", None, None),
    ],
)
def test_parse(value, schema, host, port, path, query, fragment):
    url = URL(value)
    assert url.value == value and url
    assert (url.schema, url.host, url.port, url.path, url.query, url.fragment) == (
        schema, host, port, path, query, fragment,
    )
    assert url.is_absolute == (schema is not None)


def test_empty_url_is_falsy_with_empty_fields():
    url = URL(b"")
    assert not url
    assert (url.schema, url.host, url.port, url.path, url.query, url.is_absolute) == (
        None, None, 0, None, None, False,
    )


@pytest.mark.parametrize(
    "value",
    [
        b"http://host:99999/",
        b"http://host:12ab/",
        b"http://[::1/",
        b"http://[::1]x/",
        b"http://h:8080:90/",
        b"http://::1/",
        b"1http://x/",
        b":nothing",
    ],
)
def test_invalid_urls_raise_invalid_url(value):
    with pytest.raises(InvalidURL):
        URL(value)
    assert issubclass(InvalidURL, ValueError)


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"/a b", b"/a%20b"),
        (b"/a\r\nSet-Cookie: x=1", b"/a%0D%0ASet-Cookie:%20x=1"),
        (b"/nul\x00?q=\t#\x7f", b"/nul%00?q=%09#%7F"),
        (b"http://h/a b?c d", b"http://h/a%20b?c%20d"),
    ],
)
def test_spaces_and_controls_are_percent_encoded(value, expected):
    # A decoded request path must still give a URL, and one that cannot split a header.
    url = URL(value)
    assert url.value == expected
    assert url == URL(expected)
    joined = build_absolute_url(b"https", b"example.com", b"/base", value.partition(b"?")[0])
    assert set(joined.value).isdisjoint([*range(0x21), 0x7F])


@pytest.mark.parametrize("value", ["/str", 1, None])
def test_non_bytes_are_refused(value):
    with pytest.raises(TypeError):
        URL(value)


def test_bytearray_and_memoryview_are_copied():
    data = bytearray(b"/x?y")
    url = URL(data)
    data[1:2] = b"z"
    assert url.value == b"/x?y" and url.path == b"/x"
    assert URL(memoryview(b"/m")).path == b"/m"


# RFC 3986, section 5.4: every normal and abnormal example.
_RFC_BASE = b"http://a/b/c/d;p?q"
_RFC_EXAMPLES = [
    (b"g:h", b"g:h"),
    (b"g", b"http://a/b/c/g"),
    (b"./g", b"http://a/b/c/g"),
    (b"g/", b"http://a/b/c/g/"),
    (b"/g", b"http://a/g"),
    (b"//g", b"http://g/"),
    (b"?y", b"http://a/b/c/d;p?y"),
    (b"g?y", b"http://a/b/c/g?y"),
    (b"#s", b"http://a/b/c/d;p?q#s"),
    (b"g#s", b"http://a/b/c/g#s"),
    (b"g?y#s", b"http://a/b/c/g?y#s"),
    (b";x", b"http://a/b/c/;x"),
    (b"g;x", b"http://a/b/c/g;x"),
    (b"g;x?y#s", b"http://a/b/c/g;x?y#s"),
    (b"", b"http://a/b/c/d;p?q"),
    (b".", b"http://a/b/c/"),
    (b"./", b"http://a/b/c/"),
    (b"..", b"http://a/b/"),
    (b"../", b"http://a/b/"),
    (b"../g", b"http://a/b/g"),
    (b"../..", b"http://a/"),
    (b"../../", b"http://a/"),
    (b"../../g", b"http://a/g"),
    (b"../../../g", b"http://a/g"),
    (b"../../../../g", b"http://a/g"),
    (b"/./g", b"http://a/g"),
    (b"/../g", b"http://a/g"),
    (b"g.", b"http://a/b/c/g."),
    (b".g", b"http://a/b/c/.g"),
    (b"g..", b"http://a/b/c/g.."),
    (b"..g", b"http://a/b/c/..g"),
    (b"./../g", b"http://a/b/g"),
    (b"./g/.", b"http://a/b/c/g/"),
    (b"g/./h", b"http://a/b/c/g/h"),
    (b"g/../h", b"http://a/b/c/h"),
    (b"g;x=1/./y", b"http://a/b/c/g;x=1/y"),
    (b"g;x=1/../y", b"http://a/b/c/y"),
    (b"g?y/./x", b"http://a/b/c/g?y/./x"),
    (b"g?y/../x", b"http://a/b/c/g?y/../x"),
    (b"g#s/./x", b"http://a/b/c/g#s/./x"),
    (b"g#s/../x", b"http://a/b/c/g#s/../x"),
]


@pytest.mark.parametrize("reference, expected", _RFC_EXAMPLES)
def test_join_resolves_like_rfc_3986(reference, expected):
    base = URL(_RFC_BASE)
    assert base.join(URL(reference)).value == expected
    assert base.join(reference).value == expected


def test_join_on_base_without_path():
    assert URL(b"https://api.example.com").join(b"v1/users").value == (
        b"https://api.example.com/v1/users"
    )


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"https://example.com:8443/a/b?x#y", b"https://example.com:8443/"),
        (b"http://user:secret@example.com/a", b"http://example.com/"),
    ],
)
def test_base_url(value, expected):
    assert URL(value).base_url().value == expected


def test_with_host_scheme_and_query():
    url = URL(b"http://localhost:8000/api/items?page=1#frag")
    assert url.with_host(b"example.com").value == b"http://example.com/api/items?page=1#frag"
    assert url.with_host(b"example.com:81").port == 81
    assert url.with_host(b"[::1]:9").value == b"http://[::1]:9/api/items?page=1#frag"
    assert url.with_scheme(b"HTTPS").value == b"https://localhost:8000/api/items?page=1#frag"
    assert url.with_query(b"page=2").value == b"http://localhost:8000/api/items?page=2#frag"
    assert url.with_query(None).value == b"http://localhost:8000/api/items#frag"
    assert url.with_query(b"").query is None
    relative = URL(b"/a?b=1")
    assert relative.with_query(b"c=2").value == b"/a?c=2"
    # A path that starts with "//" must not turn into an authority when rebuilt.
    assert URL(b"/.//evil.com/x").with_query(b"q=1").host is None


@pytest.mark.parametrize("host", [b"evil.com/path", b"a@b", b"x y", b"h?q", b"h#f", b"a\r\nb"])
def test_with_host_refuses_hosts_that_escape_the_authority(host):
    with pytest.raises(InvalidURL):
        URL(b"http://a/").with_host(host)


@pytest.mark.parametrize(
    "call",
    [
        lambda u: u.base_url(),
        lambda u: u.with_host(b"x"),
        lambda u: u.with_scheme(b"https"),
    ],
)
def test_relative_url_refuses_origin_operations(call):
    with pytest.raises(InvalidOperation):
        call(URL(b"/relative"))


def test_equality_and_hash():
    assert URL(b"/a") == URL(b"/a") == b"/a"
    assert URL(b"/a") != URL(b"/b")
    assert len({URL(b"/a"), URL(b"/a")}) == 1
    assert str(URL(b"/caf\xc3\xa9")) == "/café"


@pytest.mark.parametrize(
    "base_path, path, expected",
    [
        (b"", b"/hello", b"https://example.com/hello"),
        (b"", b"hello", b"https://example.com/hello"),
        (b"/", b"/hello", b"https://example.com/hello"),
        (b"/api", b"/hello", b"https://example.com/api/hello"),
        (b"/api/", b"/hello", b"https://example.com/api/hello"),
        (b"/api/", b"hello", b"https://example.com/api/hello"),
        (b"api", b"hello", b"https://example.com/api/hello"),
        (b"/api", b"/", b"https://example.com/api/"),
        (b"/api", b"", b"https://example.com/api"),
        (b"/api", None, b"https://example.com/api"),
        (b"", None, b"https://example.com/"),
        (b"", b"", b"https://example.com/"),
        (b"", b"//evil.com/x", b"https://example.com/evil.com/x"),
        (b"/api", b"/items?page=2", b"https://example.com/api/items?page=2"),
    ],
)
def test_build_absolute_url_joins_with_exactly_one_slash(base_path, path, expected):
    url = build_absolute_url(b"https", b"example.com", base_path, path)
    assert url.value == expected
    assert url.is_absolute and url.host == b"example.com"


def test_build_absolute_url_hosts_and_schemes():
    assert build_absolute_url(b"http", b"localhost:8000", b"", b"/").port == 8000
    assert build_absolute_url(b"http", b"[::1]:8000", b"", b"/").host == b"[::1]"
    relative = build_absolute_url(b"", b"example.com", b"", b"/x")
    assert relative.value == b"//example.com/x" and relative.host == b"example.com"
    with pytest.raises(InvalidURL):
        build_absolute_url(b"http", b"evil.com/phish?", b"", b"/")
    with pytest.raises(InvalidURL):
        build_absolute_url(b"ht tp", b"example.com", b"", b"/")
