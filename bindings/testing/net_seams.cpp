// Test seams of the network layer, set on `stt` (the remote engines' submodule):
//   _test_http_fetch(method, url, headers, body, roots_pem=None, read_timeout=None)
//       awaitable: one request through a client built as the remote engines build theirs
//       (headers: "name:value" texts); (status, [(name, value)], body bytes), or RuntimeError
//       with the client's text
//   _test_certs()   the test CA and server certificates (PEM texts) the loopback servers use
#include <optional>
#include <string>
#include <vector>

#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/testing/seams.hpp"
#include "engine/speech/remote/http.hpp"
#include "tests/support/loopback/certs.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;

// Runs one HTTP request through the engine's client and hands the outcome to Python as plain
// values, and exposes the loopback certificates as a dict. test_http_fetch builds the client and
// the request while still in the calling Python function, then gives both to the fetch coroutine,
// which fills a Fetched. Two converters passed to future_into_py finish the job: one turns a
// Fetched into a tuple, the other turns a CoreError into a Python exception.
struct Fetched {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Client, request and names are taken by value because the coroutine runs on after test_http_fetch
// has returned; references to its locals would dangle.
asio::awaitable<Result<Fetched>> fetch(net::HttpClient client, net::HttpRequest req,
                                       std::vector<std::string> names) {
  auto sent = co_await client.send(std::move(req));
  // The client's error text travels inside a CoreError, which the error converter of
  // test_http_fetch raises as a RuntimeError.
  if (!sent) co_return std::unexpected(CoreError::internal(sent.error().text));
  Fetched out;
  out.status = sent->status();
  for (const auto& n : names) {
    // A name the response lacks adds no entry, so the list follows the order of names, not that of
    // the response.
    if (auto v = sent->header(n)) out.headers.emplace_back(n, *v);
  }
  auto body = co_await sent->bytes();
  // A failure while reading the body gives up the status and headers already gathered: the caller
  // sees the error alone.
  if (!body) co_return std::unexpected(CoreError::internal(body.error().text));
  out.body = std::move(*body);
  co_return out;
}

PyObject* test_http_fetch(std::string method, std::string url, std::vector<std::string> headers, BytesArg body,
                          std::optional<std::string> roots_pem, std::optional<std::uint64_t> read_timeout) {
  speech::remote::HttpSettings settings;
  settings.read_timeout_secs = read_timeout;
  auto client = speech::remote::build_http_client(settings, roots_pem.value_or(""));
  if (!client) {
    // A client that can't be built raises here, at the call itself, before there is an awaitable.
    PyErr_SetString(PyExc_RuntimeError, client.error().display().c_str());
    return nullptr;
  }
  net::HttpRequest req{.method = std::move(method), .url = std::move(url)};
  for (const auto& h : headers) {
    const auto colon = h.find(':');
    // Only the first colon splits, and nothing is trimmed: "X-A:b:c" gives "X-A" and "b:c", "X-A:
    // b" keeps the space before b, and a text without a colon becomes a name with an empty value.
    req.headers.emplace_back(h.substr(0, colon), colon == std::string::npos ? "" : h.substr(colon + 1));
  }
  req.body = std::move(body.data);
  std::vector<std::string> names = {"content-type", "content-length", "location", "retry-after"};
  return future_into_py(
      fetch(std::move(*client), std::move(req), std::move(names)),
      [](Fetched f) -> PyObject* {
        PyObject* list = PyList_New(0);
        for (const auto& [k, v] : f.headers) {
          PyObject* pair = Py_BuildValue("(s#s#)", k.data(), (Py_ssize_t)k.size(), v.data(), (Py_ssize_t)v.size());
          PyList_Append(list, pair);
          Py_DECREF(pair);
        }
        // N hands the list's reference over to the tuple, so it isn't released here; y# takes an
        // explicit length, so a body with zero bytes in it arrives whole.
        return Py_BuildValue("(iNy#)", f.status, list, f.body.data(), (Py_ssize_t)f.body.size());
      },
      [](const CoreError& e) -> PyObject* {
        PyErr_SetString(PyExc_RuntimeError, e.payload().c_str());
        return nullptr;
      });
}

PyObject* test_certs() {
  const auto& c = test_support::test_certs();
  return Py_BuildValue("{s:s,s:s,s:s,s:s,s:s,s:s,s:s}", "ca", c.ca_pem.c_str(), "good_cert", c.good.cert_pem.c_str(),
                       "good_key", c.good.key_pem.c_str(), "wrong_name_cert", c.wrong_name.cert_pem.c_str(),
                       "wrong_name_key", c.wrong_name.key_pem.c_str(), "expired_cert", c.expired.cert_pem.c_str(),
                       "expired_key", c.expired.key_pem.c_str());
}

PyMethodDef g_net_seams[] = {
    function<&test_http_fetch>("_test_http_fetch", {"method", "url", "headers", "body", "roots_pem", "read_timeout"}),
    function<&test_certs>("_test_certs", {}),
};

}  // namespace

int add_net_seams(PyObject* net) { return add_seam_functions(net, g_net_seams); }

}  // namespace nuvro::py
