#include "SecurityInit.h"

#include <nss.h>
#include <prinit.h>
#include <ssl.h>
#include <sslproto.h>

namespace docfeeder {

bool initSecurity() {
    PR_Init(PR_USER_THREAD, PR_PRIORITY_NORMAL, 0);
    if (NSS_NoDB_Init(nullptr) != SECSuccess) return false;
    // The RC4 suites of the historical preference list stay off: RC4 is broken and barred from TLS.
    static const PRInt32 kSuites[] = {
        TLS_DHE_RSA_WITH_AES_256_CBC_SHA, TLS_DHE_DSS_WITH_AES_256_CBC_SHA, TLS_RSA_WITH_AES_256_CBC_SHA,
        TLS_DHE_RSA_WITH_AES_128_CBC_SHA, TLS_DHE_DSS_WITH_AES_128_CBC_SHA, TLS_RSA_WITH_AES_128_CBC_SHA,
    };
    for (const PRInt32 suite : kSuites) SSL_CipherPrefSetDefault(suite, PR_TRUE);
    NSS_SetDomesticPolicy();
    return true;
}

}  // namespace docfeeder
