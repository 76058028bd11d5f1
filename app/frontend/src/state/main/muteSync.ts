import { ref } from 'vue'

// Whether mute follows the phone: one value per window, loaded from and saved
// with the server preferences.
export const muteSync = ref(true)
