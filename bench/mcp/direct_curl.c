// The peer of bench/mcp/concurrency.py: the proxy request a device tool call makes, sent straight
// through libcurl, with the options tw_remote_mcp's client sets (HTTP/1.1, no signals, no
// "Expect: 100-continue", the same headers and JSON body).
//
//   direct_curl seq   <url> <lease> <body> <count> <warmup>
//       sends <warmup> then <count> requests one after the other, each with a fresh easy handle and so a
//       fresh connection (init, options, perform, cleanup all timed), and prints one line per timed
//       request: its time in nanoseconds.
//   direct_curl burst <url> <lease> <body> <count>
//       starts <count> requests at once through one multi handle (one connection each) and prints
//       "wall_ns <ns> ok <answers with status 200> failed <others>".
//
// The body of each answer is collected (appended to a growing buffer), as tw_remote_mcp does.
//
// https (concurrency.py figure 6): DIRECT_CURL_CAINFO names the CA file; with DIRECT_CURL_SHARED_STORE
// set as well, the file is parsed once into one OpenSSL store that every TLS connection shares (curl's
// TLS context hook), instead of curl reading it for each connection.
#define _GNU_SOURCE
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct Buffer {
    char* data;
    size_t size;
    size_t capacity;
};

static size_t on_body(char* data, size_t size, size_t count, void* user) {
    struct Buffer* buffer = user;
    size_t n = size * count;
    if (buffer->size + n > buffer->capacity) {
        size_t capacity = buffer->capacity ? buffer->capacity * 2 : 256;
        while (capacity < buffer->size + n) capacity *= 2;
        char* grown = realloc(buffer->data, capacity);
        if (!grown) return 0;
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    memcpy(buffer->data + buffer->size, data, n);
    buffer->size += n;
    return n;
}

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static struct curl_slist* make_headers(const char* lease) {
    char line[512];
    struct curl_slist* list = curl_slist_append(NULL, "authorization: Bearer bench");
    snprintf(line, sizeof line, "x-lease-id: %s", lease);
    list = curl_slist_append(list, line);
    list = curl_slist_append(list, "content-type: application/json");
    list = curl_slist_append(list, "Expect:");
    return list;
}

static X509_STORE* shared_store;

static CURLcode use_shared_store(CURL* handle, void* context, void* store) {
    (void)handle;
    SSL_CTX_set1_cert_store(context, store);
    return CURLE_OK;
}

static CURL* make_request(const char* url, const char* body, struct curl_slist* headers, struct Buffer* buffer) {
    CURL* handle = curl_easy_init();
    if (!handle) return NULL;
    curl_easy_setopt(handle, CURLOPT_URL, url);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, buffer);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)strlen(body));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    const char* cainfo = getenv("DIRECT_CURL_CAINFO");
    if (shared_store) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, NULL);
        curl_easy_setopt(handle, CURLOPT_CAPATH, NULL);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, use_shared_store);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, shared_store);
    } else if (cainfo && *cainfo) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, cainfo);
    }
    return handle;
}

static int run_seq(const char* url, const char* lease, const char* body, int count, int warmup) {
    struct curl_slist* headers = make_headers(lease);
    long long* times = calloc((size_t)count, sizeof *times);
    int failures = 0;
    for (int i = 0; i < warmup + count; ++i) {
        struct Buffer buffer = {0};
        long long start = now_ns();
        CURL* handle = make_request(url, body, headers, &buffer);
        CURLcode code = handle ? curl_easy_perform(handle) : CURLE_FAILED_INIT;
        long status = 0;
        if (handle) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (handle) curl_easy_cleanup(handle);
        long long elapsed = now_ns() - start;
        free(buffer.data);
        if (code != CURLE_OK || status != 200) ++failures;
        if (i >= warmup) times[i - warmup] = elapsed;
    }
    for (int i = 0; i < count; ++i) printf("%lld\n", times[i]);
    free(times);
    curl_slist_free_all(headers);
    if (failures) fprintf(stderr, "direct_curl: %d requests failed\n", failures);
    return failures ? 1 : 0;
}

static int run_burst(const char* url, const char* lease, const char* body, int count) {
    struct curl_slist* headers = make_headers(lease);
    CURLM* multi = curl_multi_init();
    struct Buffer* buffers = calloc((size_t)count, sizeof *buffers);
    long long start = now_ns();
    for (int i = 0; i < count; ++i) {
        CURL* handle = make_request(url, body, headers, &buffers[i]);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
        curl_multi_add_handle(multi, handle);
    }
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running) curl_multi_poll(multi, NULL, 0, 1000, NULL);
    }
    long long wall = now_ns() - start;
    int ok = 0, failed = 0;
    CURLMsg* message;
    int left;
    while ((message = curl_multi_info_read(multi, &left))) {
        if (message->msg != CURLMSG_DONE) continue;
        long status = 0;
        curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        if (message->data.result == CURLE_OK && status == 200) ++ok; else ++failed;
        curl_multi_remove_handle(multi, message->easy_handle);
        curl_easy_cleanup(message->easy_handle);
    }
    printf("wall_ns %lld ok %d failed %d\n", wall, ok, failed);
    for (int i = 0; i < count; ++i) free(buffers[i].data);
    free(buffers);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return ok == count ? 0 : 1;
}

int main(int argc, char** argv) {
    const char* cainfo = getenv("DIRECT_CURL_CAINFO");
    if (cainfo && *cainfo && getenv("DIRECT_CURL_SHARED_STORE")) {
        shared_store = X509_STORE_new();
        if (!shared_store || X509_STORE_load_file(shared_store, cainfo) != 1) {
            fprintf(stderr, "cannot load %s\n", cainfo);
            return 2;
        }
    }
    if (argc >= 7 && strcmp(argv[1], "seq") == 0) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return run_seq(argv[2], argv[3], argv[4], atoi(argv[5]), atoi(argv[6]));
    }
    if (argc >= 6 && strcmp(argv[1], "burst") == 0) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return run_burst(argv[2], argv[3], argv[4], atoi(argv[5]));
    }
    fprintf(stderr, "usage: direct_curl seq <url> <lease> <body> <count> <warmup>\n"
                    "       direct_curl burst <url> <lease> <body> <count>\n");
    return 2;
}
