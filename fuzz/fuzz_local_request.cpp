// Local requests: any method and URL get one of the three statuses, the fixed
// headers, and never a body from outside the embedded table.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/local_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quillmoor::settings::CurrentServerAddress address("https://home.lan");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\n');
    std::string_view method = split == std::string_view::npos ? "GET" : input.substr(0, split);
    std::string_view url = split == std::string_view::npos ? input : input.substr(split + 1);
    auto response = quillmoor::desktop::handle_local_request({method, url}, address);
    if (response.status != 200 && response.status != 403 && response.status != 404) std::abort();
    if (response.headers()[0].value != response.content_type) std::abort();
    if (response.status == 200 && !quillmoor::desktop::is_local_origin_url(url)) std::abort();
    if (method == "HEAD" && !response.body_bytes().empty()) std::abort();
    return 0;
}
