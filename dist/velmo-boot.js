// Classic script: runs before the module and marks that classic scripts load under the policy.
document.documentElement.dataset.boot = "loaded";
