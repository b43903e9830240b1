// A stand-in for libcurl.so.4 whose set-up fails; built also without curl_url_set, as a
// library that lacks a function. It is linked with libssl (kept
// though unused), where the binding finds its one libssl function through libcurl's handle.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

extern "C" {

CURLcode curl_global_init(long) { return CURLE_FAILED_INIT; }
CURL* curl_easy_init() { return nullptr; }
void curl_easy_cleanup(CURL*) {}
void curl_easy_reset(CURL*) {}
CURLcode curl_easy_perform(CURL*) { return CURLE_FAILED_INIT; }
CURLcode curl_easy_setopt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode curl_easy_getinfo(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
const char* curl_easy_strerror(CURLcode) { return "Failed initialization (stand-in)"; }
void curl_free(void*) {}
CURLM* curl_multi_init() { return nullptr; }
CURLMcode curl_multi_cleanup(CURLM*) { return CURLM_BAD_HANDLE; }
CURLMcode curl_multi_add_handle(CURLM*, CURL*) { return CURLM_BAD_HANDLE; }
CURLMcode curl_multi_remove_handle(CURLM*, CURL*) { return CURLM_BAD_HANDLE; }
CURLMcode curl_multi_perform(CURLM*, int*) { return CURLM_BAD_HANDLE; }
CURLMcode curl_multi_poll(CURLM*, curl_waitfd*, unsigned int, int, int*) {
  return CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_wakeup(CURLM*) { return CURLM_BAD_HANDLE; }
CURLMsg* curl_multi_info_read(CURLM*, int*) { return nullptr; }
const char* curl_multi_strerror(CURLMcode) { return "stand-in"; }
CURLSH* curl_share_init() { return nullptr; }
CURLSHcode curl_share_cleanup(CURLSH*) { return CURLSHE_INVALID; }
CURLSHcode curl_share_setopt(CURLSH*, CURLSHoption, ...) { return CURLSHE_INVALID; }
curl_slist* curl_slist_append(curl_slist*, const char*) { return nullptr; }
void curl_slist_free_all(curl_slist*) {}
CURLU* curl_url() { return nullptr; }
void curl_url_cleanup(CURLU*) {}
CURLUcode curl_url_get(CURLU*, CURLUPart, char**, unsigned int) { return CURLUE_OUT_OF_MEMORY; }
#ifndef OV_CURL_STAND_IN_LACKS_A_FUNCTION
CURLUcode curl_url_set(CURLU*, CURLUPart, const char*, unsigned int) {
  return CURLUE_OUT_OF_MEMORY;
}
#endif

}  // extern "C"
